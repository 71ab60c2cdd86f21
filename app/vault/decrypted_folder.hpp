#pragma once
// Decrypted credentials folders ("veltrane_*" in the temporary folder) that older versions
// opened the vault into, and left behind when they died without clean-up (a crash, kill -9).
// The vault now opens into memory only; the start-up sweep still removes such folders. Each
// program of an older version holds a lock inside its own folder while it runs, so that the
// sweep removes only folders whose owner is gone.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brisklore {

// The lock file inside a decrypted folder.
inline constexpr const char* folder_lock_name = ".brisklore.lock";

// An exclusive lock (flock) on the lock file inside one folder, held until destroyed.
class DecryptedFolderLock {
public:
    // Throws std::system_error when the lock file cannot be made or the lock is held elsewhere.
    explicit DecryptedFolderLock(const std::filesystem::path& folder);
    ~DecryptedFolderLock();
    DecryptedFolderLock(const DecryptedFolderLock&) = delete;
    DecryptedFolderLock& operator=(const DecryptedFolderLock&) = delete;

private:
    int _fd = -1;
};

// Removes the folders named "veltrane_*" in `temp_dir` (the system's temporary folder by
// default) that belong to this user and whose lock no running program holds. A folder
// without a lock file is left alone while younger than `min_age`: its program may be about
// to take the lock. Returns the folders removed.
std::vector<std::filesystem::path> sweep_stale_decrypted_folders(
    const std::filesystem::path& temp_dir = std::filesystem::temp_directory_path(),
    std::chrono::seconds min_age = std::chrono::seconds(60));

}  // namespace brisklore
