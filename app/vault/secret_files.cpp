/*
 * Reads a file whole into wiping memory, and removes files or folder trees through POSIX and
 * std::filesystem calls. Failures are reported with throw_errno, except in the best-effort
 * removal, which swallows every error and goes on.
 */
#include "app/vault/secret_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace brisklore {

namespace fs = std::filesystem;

SecretBytes read_whole_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw_errno("cannot open", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read", path);
    SecretBytes data;
    // A negative or zero size from fstat reserves nothing. The loop still reads until end of file,
    // so a file that grows or shrinks meanwhile is read as it is.
    data.reserve(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0));
    unsigned char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The stack buffer holds part of the file, so it is wiped before leaving, on failure
            // as on success.
            OPENSSL_cleanse(buf, sizeof buf);
            throw_errno("cannot read", path);
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return data;
}

bool remove_if_present(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return true;
    // A missing file is not an error: false tells the caller nothing was there.
    if (errno == ENOENT) return false;
    throw_errno("cannot remove", path);
}

void remove_tree_best_effort(const fs::path& path) noexcept {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is removed as a link and never
    // descended into.
    const auto status = fs::symlink_status(path, ec);
    if (ec) return;
    if (fs::is_directory(status)) {
        fs::directory_iterator it(path, ec);
        const fs::directory_iterator end;
        while (!ec && it != end) {
            remove_tree_best_effort(it->path());
            it.increment(ec);
        }
    }
    fs::remove(path, ec);
}

}  // namespace brisklore
