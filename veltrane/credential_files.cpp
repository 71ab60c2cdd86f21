#include "veltrane/credential_files.hpp"

#include "veltrane/config.hpp"
#include "veltrane/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <system_error>

namespace veltrane {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(random() % 1000000);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, so that a failing close (a delayed write error) is seen.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

void write_all(int fd, std::string_view content, const std::string& what) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, what);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
}

void sync_folder(const fs::path& folder) {
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) fail(errno, "cannot open folder " + folder.string());
    // Some file systems cannot flush a folder; the rename itself has happened.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) fail(errno, "cannot flush folder " + folder.string());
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

void write_file_atomically(const fs::path& path, std::string_view content, FileAccess access) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string what = "cannot write " + path.string();
    // The mode is given at creation: an owner-only file is never readable by others, not
    // even for the moment between creating and writing it.
    const mode_t mode = access == FileAccess::owner_only ? 0600 : 0666;

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = folder / ("." + path.filename().string() + ".tmp-" + unique_suffix());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) fail(errno, what);
    }
    Descriptor file(fd);
    try {
        write_all(file.get(), content, what);
        if (::fsync(file.get()) != 0) fail(errno, what);
        if (file.close() != 0) fail(errno, what);
        if (::rename(temp.c_str(), path.c_str()) != 0) fail(errno, what);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    sync_folder(folder);
}

}  // namespace veltrane
