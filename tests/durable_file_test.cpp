#include "veltrane/durable_file.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using veltrane::FileAccess;
using veltrane::write_file_atomically;
using veltrane::testing::TempDir;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the process's umask for the life of the object.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : _old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(_old); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t _old;
};

// An owner-only file is exactly 0600 whatever the umask; a standard one follows the umask.
TEST(DurableFileTest, ModeFollowsTheAccessAndOwnerOnlyIgnoresTheUmask) {
    struct Case {
        FileAccess access;
        mode_t umask;
        mode_t mode;
    };
    const Case cases[] = {
        {FileAccess::owner_only, 022, 0600},  {FileAccess::owner_only, 0277, 0600},
        {FileAccess::owner_only, 0, 0600},    {FileAccess::standard, 022, 0644},
        {FileAccess::standard, 077, 0600},    {FileAccess::standard, 0, 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
        TempDir dir;
        {
            const ScopedUmask mask(c.umask);
            write_file_atomically(dir / "file", "new", c.access);
        }
        struct stat info {};
        ASSERT_EQ(::stat((dir / "file").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(read_text(dir / "file"), "new");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});
    }
}

TEST(DurableFileTest, ReplacesAWholeFileAndReportsEachStepOnDisk) {
    TempDir dir;
    write_file_atomically(dir / "record", std::string(10000, 'o'), FileAccess::owner_only);
    std::vector<std::string> steps;
    write_file_atomically(dir / "record", "short", FileAccess::owner_only, [&](std::string_view step) {
        steps.emplace_back(step);
        // Written: the old file is still whole in place. In place: the new one is.
        EXPECT_EQ(read_text(dir / "record"), step == "record written" ? std::string(10000, 'o') : "short");
    });
    EXPECT_EQ(steps, (std::vector<std::string>{"record written", "record in place"}));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record"});
}

// A failed replacement leaves the old entry as it was and no temporary file behind.
TEST(DurableFileTest, AFailureKeepsTheOldEntryAndLeavesNoTemporaryFile) {
    TempDir dir;
    // A folder in the file's place: the rename over it fails.
    fs::create_directory(dir / "taken");
    std::ofstream(dir / "taken" / "inside") << "old";
    EXPECT_THROW(write_file_atomically(dir / "taken", "new", FileAccess::standard), fs::filesystem_error);
    EXPECT_EQ(read_text(dir / "taken" / "inside"), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});

    // A step that throws stops the replacement before the rename.
    write_file_atomically(dir / "kept", "old", FileAccess::owner_only);
    EXPECT_THROW(write_file_atomically(dir / "kept", "new", FileAccess::owner_only,
                                       [](std::string_view) { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    EXPECT_EQ(read_text(dir / "kept"), "old");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"kept", "taken"}));

    // No folder to write in.
    EXPECT_THROW(write_file_atomically(dir / "missing" / "file", "new", FileAccess::standard), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
