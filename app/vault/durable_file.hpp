#pragma once
// File work that survives a crash at any point: whole-file replacement through a flushed
// temporary file and a rename, and flushing of folder entries.

#include "app/vault/secret_bytes.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace brisklore {

// Called with the name of each step once it is on disk. Tests stop the process there to
// see what a crash at that point would leave behind.
using StepHook = std::function<void(std::string_view step)>;

// A file-system error carrying the current errno, as std::filesystem reports its own.
[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path);

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// The whole content of a file.
SecretBytes read_whole_file(const std::filesystem::path& path);

// Writes all of `data` to an open descriptor.
void write_all(int fd, std::span<const unsigned char> data, const std::filesystem::path& path);

// Replaces `path` with `data`: the bytes go to "<name>.tmp" beside it (created with `mode`,
// never through an existing file or link), are flushed, renamed over `path`, and the
// folder is flushed. A crash leaves either the old file or the new one in place. `step`
// hears "<name> written" and "<name> in place".
void replace_file(const std::filesystem::path& path, std::span<const unsigned char> data, mode_t mode,
                  const StepHook& step = {});

// Flushes a folder's entries (creations, renames, removals) to disk.
void sync_folder(const std::filesystem::path& folder);

// Removes a file if it is there; true when it was.
bool remove_if_present(const std::filesystem::path& path);

// Removes a file or a folder tree without following links, going on past whatever cannot
// be removed.
void remove_tree_best_effort(const std::filesystem::path& path) noexcept;

}  // namespace brisklore
