/*
 * Takes and sweeps the locks of decrypted credential folders. A DecryptedFolderLock holds a
 * non-blocking exclusive flock on the folder's lock file for as long as the object lives. The
 * sweep removes this user's "veltrane_*" folders whose lock it can take itself, which means no
 * live process holds it. A folder without a lock file is removed only once it is older than the
 * given age.
 */
#include "app/vault/decrypted_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace brisklore {
namespace fs = std::filesystem;

namespace {

int open_lock_file(const fs::path& folder, int flags) {
    // O_NOFOLLOW refuses a lock file that is a symbolic link, so neither the lock nor a newly
    // created file ends up elsewhere; the 0600 mode applies only when O_CREAT makes the file.
    return ::open((folder / folder_lock_name).c_str(), flags | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool younger_than(const struct stat& info, std::chrono::seconds age) {
    const auto now = std::chrono::system_clock::now();
    // Only the whole seconds of the modification time count toward the age.
    const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec));
    return now - changed < age;
}

}  // namespace

DecryptedFolderLock::DecryptedFolderLock(const fs::path& folder) {
    _fd = open_lock_file(folder, O_CREAT);
    if (_fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the folder's lock file");
    // LOCK_NB makes a folder already locked by another process throw at once instead of waiting.
    if (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved first because close may change it.
        const int error = errno;
        ::close(_fd);
        throw std::system_error(error, std::generic_category(), "cannot lock the folder");
    }
}

DecryptedFolderLock::~DecryptedFolderLock() {
    if (_fd >= 0) ::close(_fd);
}

std::vector<fs::path> sweep_stale_decrypted_folders(const fs::path& temp_dir, std::chrono::seconds min_age) {
    std::vector<fs::path> removed;
    std::error_code error;
    fs::directory_iterator entries(temp_dir, error);
    if (error) return removed;
    for (const auto& entry : entries) {
        const fs::path folder = entry.path();
        if (folder.filename().string().rfind("veltrane_", 0) != 0) continue;
        struct stat info {};
        // lstat is used so that a link carrying the prefix is skipped instead of followed, and
        // folders of other users are never touched.
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
        // No O_CREAT here, so the sweep never makes a lock file itself.
        const int fd = open_lock_file(folder, 0);
        if (fd < 0) {
            // No lock file: a folder of an older run, or one whose program has not locked it yet.
            if (errno != ENOENT || younger_than(info, min_age)) continue;
            fs::remove_all(folder, error);
            if (!error) removed.push_back(folder);
            continue;
        }
        // Getting the lock means no running owner holds it, and it stays held while the folder is
        // removed.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fs::remove_all(folder, error);  // does not follow links inside the folder
            if (!error) removed.push_back(folder);
        }
        ::close(fd);
    }
    return removed;
}

}  // namespace brisklore
