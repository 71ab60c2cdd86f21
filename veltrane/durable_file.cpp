#include "veltrane/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

namespace veltrane {

namespace fs = std::filesystem;

namespace {

// Unique among the writers of a folder, in this process and in others: two writers of one
// file never share a temporary file.
std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(random() % 1000000);
}

}  // namespace

void throw_errno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

UniqueFd::~UniqueFd() {
    if (_fd >= 0) ::close(_fd);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (_fd >= 0) ::close(_fd);
        _fd = other.release();
    }
    return *this;
}

void write_all(int fd, std::span<const unsigned char> data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write", path);
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
}

void sync_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw_errno("cannot open folder", folder);
    if (::fsync(fd.get()) != 0 && errno != EINVAL) throw_errno("cannot flush folder", folder);
}

void write_file_atomically(const fs::path& path, std::span<const unsigned char> content, FileAccess access,
                           const StepHook& step) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = path.filename().string();
    // The mode is given at creation: an owner-only file is never readable by others, not
    // even for the moment between creating and writing it.
    const bool owner_only = access == FileAccess::owner_only;
    const mode_t mode = owner_only ? 0600 : 0666;

    fs::path temp;
    UniqueFd fd;
    for (int attempt = 0; !fd; ++attempt) {
        temp = folder / ("." + name + ".tmp-" + unique_suffix());
        fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd && (errno != EEXIST || attempt >= 100)) throw_errno("cannot create", temp);
    }
    try {
        // An owner-only file is 0600 even where the umask would have it stricter.
        if (owner_only && ::fchmod(fd.get(), mode) != 0) throw_errno("cannot set permissions of", temp);
        write_all(fd.get(), content, temp);
        if (::fsync(fd.get()) != 0) throw_errno("cannot flush", temp);
        if (fd.close() != 0) throw_errno("cannot close", temp);
        if (step) step(name + " written");
        if (::rename(temp.c_str(), path.c_str()) != 0) throw_errno("cannot rename", temp);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    sync_folder(folder);
    if (step) step(name + " in place");
}

}  // namespace veltrane
