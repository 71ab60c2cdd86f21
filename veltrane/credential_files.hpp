#pragma once
// The credentials folder: created owner-only. Its files are written whole, so that a crash
// leaves the old file or the new one (write_file_atomically, durable_file.hpp); a cell's
// set of files is replaced as one unit, so that a crash leaves the old cell or the new one.

#include "veltrane/durable_file.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace veltrane {

// Creates a credentials folder owner-only (0700), with any missing parents at their default
// permissions. An existing folder is left as it is; the home credentials folder, when others
// may read or enter it, gets one warning per run. Throws std::filesystem::filesystem_error.
void create_credentials_folder(const std::filesystem::path& folder);

struct CredentialFile {
    std::string name;  // a bare file name: .env, public_key.pem, private_key.pem
    std::string content;
    FileAccess access;
};

// Replaces these files of the folder as one unit; the folder's other files stay. The new set
// is written whole into a staging folder of its own beside the old files, which one rename
// then commits as ".credentials-incoming"; its files are moved over the old ones and the
// folder goes. Until the commit a crash leaves the old cell (and a staging folder that the
// next reader removes); from the commit on, the new one, which the next reader finishes
// putting in place (finish_credentials_replacement). `step` hears each file's steps in the
// staging folder, then "staged", "committed", "<name> moved" for each file, and "done".
// Throws std::filesystem::filesystem_error.
void replace_credentials(const std::filesystem::path& folder, const std::vector<CredentialFile>& files,
                         const StepHook& step = {});

// Finishes a replacement that a crash interrupted after its commit, and removes staging
// folders that a crash left before it; a replacement under way elsewhere is waited for (or
// let be, before its commit). Every reader of the folder calls it before reading the cell's
// files. Never throws: what cannot be done is logged.
void finish_credentials_replacement(const std::filesystem::path& folder) noexcept;

}  // namespace veltrane
