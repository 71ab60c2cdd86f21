#pragma once
// Credentials folders for tests, written as onboarding leaves them.

#include "tests/support/temp_dir.hpp"

#include <filesystem>
#include <map>
#include <string>

namespace veltrane::testing {

// File name to content: ".env", "private_key.pem", "public_key.pem".
using CredentialFiles = std::map<std::string, std::string>;

// Writes each file into `folder`; the private key readable by its owner only.
inline void write_credential_files(const std::filesystem::path& folder, const CredentialFiles& files) {
    for (const auto& [name, content] : files) {
        write_file(folder / name, content);
        if (name == "private_key.pem") std::filesystem::permissions(folder / name, std::filesystem::perms(0600));
    }
}

}  // namespace veltrane::testing
