/*
 * Low-level POSIX file work for the vault: reading a file whole into SecretBytes, writing data in
 * full, flushing folder entries and replacing files atomically. replace_file ties these together.
 * It makes a fresh temporary file, writes and fsyncs it, closes it, renames it over the target and
 * then fsyncs the folder. The step hook is told after each of these points is durable. Failures
 * become std::filesystem errors carrying errno, through throw_errno.
 */
#include "app/vault/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace brisklore {

namespace fs = std::filesystem;

void throw_errno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // release leaves the other object at -1, so only this object closes the descriptor.
        fd_ = other.release();
    }
    return *this;
}

SecretBytes read_whole_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw_errno("cannot open", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read", path);
    SecretBytes data;
    // st_size is only a hint for reserve; reading goes on until read returns 0, so a file that
    // reports size 0 is still read whole.
    data.reserve(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0));
    unsigned char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The stack buffer held file bytes, so it is wiped on the error path as well as after
            // the loop.
            OPENSSL_cleanse(buf, sizeof buf);
            throw_errno("cannot read", path);
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return data;
}

void write_all(int fd, std::span<const unsigned char> data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write", path);
        }
        // write may take only part of the data, and the rest is retried: 10000 bytes written as
        // 8192 leaves 1808 for the next round.
        data = data.subspan(static_cast<std::size_t>(n));
    }
}

void sync_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw_errno("cannot open folder", folder);
    if (::fsync(fd.get()) != 0) throw_errno("cannot flush folder", folder);
}

void replace_file(const fs::path& path, std::span<const unsigned char> data, mode_t mode, const StepHook& step) {
    const std::string name = path.filename().string();
    fs::path temp = path;
    temp += ".tmp";

    // A temporary file left by a crash is stale: start afresh so that the new file gets
    // our mode and is never written through a link someone put there.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) throw_errno("cannot remove", temp);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) throw_errno("cannot create", temp);
    try {
        // fchmod is needed because the mode given to open is cut down by the umask.
        if (::fchmod(fd.get(), mode) != 0) throw_errno("cannot set permissions of", temp);
        write_all(fd.get(), data, temp);
        if (::fsync(fd.get()) != 0) throw_errno("cannot flush", temp);
        // release keeps the destructor from closing the descriptor a second time; close is checked
        // because it can report write errors that were deferred.
        if (::close(fd.release()) != 0) throw_errno("cannot close", temp);
        if (step) step(name + " written");
        if (::rename(temp.c_str(), path.c_str()) != 0) throw_errno("cannot rename", temp);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // The rename is durable only once the folder entry is flushed, so "in place" is reported only
    // after this.
    sync_folder(path.parent_path());
    if (step) step(name + " in place");
}

bool remove_if_present(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    // throw_errno never returns, so every path ends in a return or a throw.
    throw_errno("cannot remove", path);
}

void remove_tree_best_effort(const fs::path& path) noexcept {
    std::error_code ec;
    // symlink_status makes a link be removed itself rather than followed into its target.
    const auto status = fs::symlink_status(path, ec);
    if (ec) return;
    if (fs::is_directory(status)) {
        fs::directory_iterator it(path, ec);
        const fs::directory_iterator end;
        while (!ec && it != end) {
            remove_tree_best_effort(it->path());
            // An error while listing stops this folder's walk; the later remove then fails quietly
            // if entries remain.
            it.increment(ec);
        }
    }
    fs::remove(path, ec);
}

}  // namespace brisklore
