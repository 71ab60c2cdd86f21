#include "veltrane/credential_files.hpp"

#include "veltrane/config.hpp"
#include "veltrane/logging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace veltrane {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view incoming_name = ".credentials-incoming";
constexpr std::string_view staging_prefix = ".credentials-staging-";
// The files that a committed set may put in place; anything else in it is dropped.
constexpr std::string_view replaced_names[] = {".env", "public_key.pem", "private_key.pem"};

// A folder of the replacement itself, never through a link.
UniqueFd open_folder(const fs::path& folder) {
    return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void lock_folder(const UniqueFd& fd, const fs::path& folder) {
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw_errno("cannot lock", folder);
    }
}

// Whether the open folder is still the one at `path`.
bool still_at(const UniqueFd& fd, const fs::path& path) {
    struct stat held {}, now {};
    return ::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
           held.st_ino == now.st_ino;
}

// Moves the committed files of `incoming` (open as `fd`) over those of `folder`; one that
// is already moved is skipped. Answers how many it moved.
int move_committed(const UniqueFd& fd, const fs::path& folder, const StepHook& step) {
    const UniqueFd target(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target) throw_errno("cannot open folder", folder);
    int moved = 0;
    for (const auto name : replaced_names) {
        const std::string file(name);
        if (::renameat(fd.get(), file.c_str(), target.get(), file.c_str()) != 0) {
            if (errno == ENOENT) continue;
            throw_errno("cannot move into place", folder / file);
        }
        ++moved;
        if (step) step(file + " moved");
    }
    sync_folder(folder);
    return moved;
}

}  // namespace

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

namespace veltrane {

void replace_credentials(const fs::path& folder, const std::vector<CredentialFile>& files, const StepHook& step) {
    create_credentials_folder(folder);
    finish_credentials_replacement(folder);  // an earlier set goes in first, whole

    std::string pattern = (folder / (std::string(staging_prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw_errno("cannot create folder", pattern);
    const fs::path staging = pattern;
    // Held to the end: a reader waits for a set under way, and removes only a staging
    // folder whose writer is gone.
    const UniqueFd held = open_folder(staging);
    const fs::path incoming = folder / incoming_name;
    try {
        if (!held) throw_errno("cannot open folder", staging);
        lock_folder(held, staging);
        for (const auto& file : files) write_file_atomically(staging / file.name, file.content, file.access, step);
        sync_folder(staging);
        if (step) step("staged");
        if (::rename(staging.c_str(), incoming.c_str()) != 0) throw_errno("cannot commit", incoming);
    } catch (...) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        throw;
    }
    sync_folder(folder);
    if (step) step("committed");
    // Committed: from here on the new set is the cell, finished by this writer or the next reader.
    move_committed(held, folder, step);
    if (::rmdir(incoming.c_str()) != 0) throw_errno("cannot remove folder", incoming);
    sync_folder(folder);
    if (step) step("done");
}

void finish_credentials_replacement(const fs::path& folder) noexcept {
    try {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(staging_prefix)) continue;
            const UniqueFd fd = open_folder(entry.path());
            // A writer holds its staging folder locked until it has committed it.
            if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_at(fd, entry.path())) continue;
            fs::remove_all(entry.path(), ec);
            log().info("Removed the unfinished credentials that an interrupted connection left in {}", folder.string());
        }

        const fs::path incoming = folder / incoming_name;
        const UniqueFd fd = open_folder(incoming);
        if (!fd) {
            if (errno == ENOENT || errno == ENOTDIR) return;
            throw_errno("cannot open folder", incoming);
        }
        lock_folder(fd, incoming);  // a writer still moving files finishes first
        if (!still_at(fd, incoming)) return;  // it did, and removed the folder
        const int moved = move_committed(fd, folder, {});
        // Only while empty: a set committed meanwhile by another writer takes its place.
        if (::rmdir(incoming.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
            throw_errno("cannot remove folder", incoming);
        }
        sync_folder(folder);
        if (moved > 0) {
            log().info("Finished putting in place the credentials that an interrupted connection left in {}",
                       folder.string());
        }
    } catch (const std::exception& e) {
        log().error("Could not finish replacing the credentials in {}: {}", folder.string(), e.what());
    }
}

}  // namespace veltrane
