#include "veltrane/credential_files.hpp"

#include "veltrane/config.hpp"
#include "veltrane/logging.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace veltrane {
namespace fs = std::filesystem;

void create_credentials_folder(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        static std::mutex mutex;
        static std::set<std::string> warned;  // once per folder and run
        const bool open_to_others = (info.st_mode & 0077) != 0 && folder == home_credentials_folder();
        bool first = false;
        if (open_to_others) {
            std::lock_guard lock(mutex);
            first = warned.insert(folder.string()).second;
        }
        if (first) {
            log().warn("Credentials folder {} is open to other users (mode {:o}); chmod 700 {} keeps it private",
                       folder.string(), static_cast<unsigned>(info.st_mode & 07777), folder.string());
        }
        return;
    }
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create folder", folder, std::error_code(errno, std::generic_category()));
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        throw fs::filesystem_error("not a folder", folder, std::make_error_code(std::errc::not_a_directory));
    }
}

}  // namespace veltrane
