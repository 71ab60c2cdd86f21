#pragma once
// The permission bits of a file, for the tests of what is kept readable by its owner only.

#include <sys/stat.h>

#include <filesystem>

namespace veltrane::testing {

// The permission bits of the file or folder at `path` itself (a link is not followed); 0 when
// there is nothing there.
inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace veltrane::testing
