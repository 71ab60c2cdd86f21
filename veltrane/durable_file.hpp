#pragma once
// File work that survives a crash at any point: whole-file replacement through a flushed
// temporary file and a rename, and flushing of folder entries. The one writer of every file
// the library, the vault and the tools keep.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace veltrane {

// Called with the name of each step once it is on disk. Tests stop the process there to
// see what a crash at that point would leave behind.
using StepHook = std::function<void(std::string_view step)>;

enum class FileAccess {
    owner_only,  // exactly 0600, whatever the umask: the mnemonic, the keys, the vault's files
    standard,    // 0666 less the process's umask
};

// A file-system error carrying the current errno, as std::filesystem reports its own.
[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path);

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : _fd(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : _fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }
    int release() noexcept {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }
    // Closes now, so that a failing close (a delayed write error) is seen: 0 or -1 and errno.
    int close() { return ::close(release()); }

private:
    int _fd = -1;
};

// Writes all of `data` to an open descriptor. Throws std::filesystem::filesystem_error.
void write_all(int fd, std::span<const unsigned char> data, const std::filesystem::path& path);

// Flushes a folder's entries (creations, renames, removals) to disk. A file system that
// cannot flush a folder is let be: the entries themselves have changed.
void sync_folder(const std::filesystem::path& folder);

// Replaces `path` with `content`: the bytes go to a new file of a name of its own beside
// it (created with the access's mode, never through an existing file or link), are flushed,
// renamed over `path`, and the folder is flushed. A crash leaves either the old file or the
// new one in place; a failure leaves the old one and removes the temporary file. `step`
// hears "<name> written" and "<name> in place". Throws std::filesystem::filesystem_error.
void write_file_atomically(const std::filesystem::path& path, std::span<const unsigned char> content,
                           FileAccess access, const StepHook& step = {});

inline void write_file_atomically(const std::filesystem::path& path, std::string_view content, FileAccess access,
                                  const StepHook& step = {}) {
    write_file_atomically(path, {reinterpret_cast<const unsigned char*>(content.data()), content.size()}, access,
                          step);
}

}  // namespace veltrane
