#pragma once
// The credentials folder: created owner-only. Its files are written whole, so that a crash
// leaves the old file or the new one (write_file_atomically, durable_file.hpp).

#include "veltrane/durable_file.hpp"

#include <filesystem>

namespace veltrane {

// Creates a credentials folder owner-only (0700), with any missing parents at their default
// permissions. An existing folder is left as it is; the home credentials folder, when others
// may read or enter it, gets one warning per run. Throws std::filesystem::filesystem_error.
void create_credentials_folder(const std::filesystem::path& folder);

}  // namespace veltrane
