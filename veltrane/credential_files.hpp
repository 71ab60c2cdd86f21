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

// Creates a credentials folder owner-only (0700), with any missing parents at their default
// permissions. An existing folder is left as it is; the home credentials folder, when others
// may read or enter it, gets one warning per run. Throws std::filesystem::filesystem_error.
void create_credentials_folder(const std::filesystem::path& folder);

// Writes content to a new file beside path, flushes it to disk and renames it over path,
// then flushes the folder. Throws std::system_error; on failure path is left as it was and
// the temporary file is removed.
void write_file_atomically(const std::filesystem::path& path, std::string_view content, FileAccess access);

}  // namespace veltrane
