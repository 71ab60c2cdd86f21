#pragma once
// File operations that fail on chosen paths, as on a full disk, a read-only file system or
// an immutable file: a shim preloaded into the test process (fault_shim.c). A test binary
// linked with this support starts itself again with the shim preloaded when it is not.

#include <filesystem>
#include <string>

namespace veltrane::testing {

enum class FileOp { create, write, rename, unlink };

// Whether the shim is in this process; a test that needs it skips, saying why, when not.
bool fault_shim_loaded();
// Why the shim could not be preloaded; empty when it is there.
std::string fault_shim_missing_reason();

// The LD_PRELOAD list that starts a child program with the shim, and the environment value
// (VELTRANE_FILE_FAULTS) that gives it rules from its start: `kill_after_rename` kills it on
// the spot once it has renamed a file onto a path under `path`.
std::string fault_shim_preload();
std::string kill_after_rename(const std::filesystem::path& path);

// Until the object goes: `op` on any path that starts with `path` fails with `error`.
// Rules add up; all of them end when any of these objects goes.
class FileFault {
public:
    FileFault(FileOp op, const std::filesystem::path& path, int error);
    ~FileFault();
    FileFault(const FileFault&) = delete;
    FileFault& operator=(const FileFault&) = delete;
};

}  // namespace veltrane::testing

#define VELTRANE_REQUIRE_FAULT_SHIM()                                                              \
    do {                                                                                           \
        if (!::veltrane::testing::fault_shim_loaded())                                             \
            GTEST_SKIP() << "file faults cannot be injected: " << ::veltrane::testing::fault_shim_missing_reason(); \
    } while (false)
