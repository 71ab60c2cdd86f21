#pragma once
// Writing the credentials folder's files: each file is replaced whole, so a crash leaves the
// old file or the new one, and a file that holds a secret is owner-only from its creation.

#include <filesystem>
#include <string_view>

namespace veltrane {

enum class FileAccess {
    owner_only,  // 0600: the mnemonic and the private key
    standard,    // 0666 less the process's umask
};

// Writes content to a new file beside path, flushes it to disk and renames it over path,
// then flushes the folder. Throws std::system_error; on failure path is left as it was and
// the temporary file is removed.
void write_file_atomically(const std::filesystem::path& path, std::string_view content, FileAccess access);

}  // namespace veltrane
