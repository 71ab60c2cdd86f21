#include "app/safe_archive.hpp"

#include "tests/support/tar_builder.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using brisklore::ArchiveError;
using brisklore::extract_tar_gz;
using veltrane::testing::make_tar_gz;
using veltrane::testing::read_file;
using veltrane::testing::tar_dir;
using veltrane::testing::tar_file;
using veltrane::testing::tar_hardlink;
using veltrane::testing::tar_special;
using veltrane::testing::tar_symlink;
using veltrane::testing::TarMember;
using veltrane::testing::TempDir;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

// Every path below `root`, relative to it.
std::set<std::string> listing(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
    return out;
}

// The destination sits two levels down in a scratch folder, so that every escape lands
// somewhere the test can look: in the scratch folder, its sub folder, or beside them.
class SafeExtraction : public ::testing::Test {
protected:
    SafeExtraction() { fs::create_directories(dest); }

    void extract(const std::vector<TarMember>& members) { extract_tar_gz(make_tar_gz(members), dest); }

    TempDir scratch;
    fs::path dest = scratch.path() / "a" / "dest";
};

TEST_F(SafeExtraction, UnpacksFilesFoldersAndInsideLinks) {
    extract({
        tar_file("file", "one"),
        tar_dir("dir"),
        tar_file("dir/nested", "two"),
        tar_file("implied/parent/file", "three"),
        tar_symlink("sym", "dir/nested"),
        tar_symlink("dir/up", "../file"),
        tar_hardlink("hard", "file"),
        tar_symlink("through", "dir"),
        tar_file("through/via_link", "four"),
    });
    EXPECT_EQ(read_file(dest / "file"), "one");
    EXPECT_EQ(read_file(dest / "dir" / "nested"), "two");
    EXPECT_EQ(read_file(dest / "implied" / "parent" / "file"), "three");
    EXPECT_EQ(fs::read_symlink(dest / "sym"), "dir/nested");
    EXPECT_EQ(read_file(dest / "dir" / "up"), "one");
    EXPECT_TRUE(fs::equivalent(dest / "hard", dest / "file"));
    EXPECT_EQ(read_file(dest / "dir" / "via_link"), "four");
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path() / "a"), {}), 1);  // only the destination
}

TEST_F(SafeExtraction, TakesLeadingSlashesOffNames) {
    extract({tar_file("/abs/file", "x"), tar_file("///top", "y")});
    EXPECT_EQ(read_file(dest / "abs" / "file"), "x");
    EXPECT_EQ(read_file(dest / "top"), "y");
}

TEST_F(SafeExtraction, KeepsModificationTimeAndIgnoresRecordedOwner) {
    TarMember member = tar_file("f", "x");
    member.uid = member.gid = 4321;
    member.mtime = 1600000000;
    extract({member});
    struct stat st {};
    ASSERT_EQ(::stat((dest / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_gid, ::getgid());
}

struct ModeCase {
    mode_t recorded;
    mode_t created;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << std::oct << c.recorded << " -> " << c.created; }

class FileModes : public SafeExtraction, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(FileModes, AreMadeSafe) {
    extract({tar_file("f", "x", GetParam().recorded)});
    EXPECT_EQ(mode_of(dest / "f") & 07777, GetParam().created) << std::oct << GetParam().recorded;
}

INSTANTIATE_TEST_SUITE_P(SafeExtraction, FileModes,
                         ::testing::Values(ModeCase{0644, 0644},   // kept
                                           ModeCase{0755, 0755},   // kept
                                           ModeCase{04755, 0755},  // setuid dropped
                                           ModeCase{02755, 0755},  // setgid dropped
                                           ModeCase{01755, 0755},  // sticky dropped
                                           ModeCase{0666, 0644},   // group and other write dropped
                                           ModeCase{0777, 0755},   // group and other write dropped
                                           ModeCase{0000, 0600},   // owner read and write added
                                           ModeCase{0400, 0600},   // owner write added
                                           ModeCase{0200, 0600},   // owner read added
                                           ModeCase{0011, 0600},   // others' execute without the owner's
                                           ModeCase{0154, 0754},   // execute kept with the owner's
                                           ModeCase{0511, 0711}));

struct RefusedCase {
    const char* what;
    std::vector<TarMember> members;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }

class RefusedMembers : public SafeExtraction, public ::testing::WithParamInterface<RefusedCase> {};

// The refused member comes after a good one and before another: extraction stops at it and
// nothing is written outside the destination.
TEST_P(RefusedMembers, StopTheExtraction) {
    std::vector<TarMember> members{tar_file("before", "b")};
    members.insert(members.end(), GetParam().members.begin(), GetParam().members.end());
    members.push_back(tar_file("after", "a"));
    EXPECT_THROW(extract(members), ArchiveError);
    EXPECT_TRUE(fs::exists(dest / "before"));
    EXPECT_FALSE(fs::exists(dest / "after"));
    std::set<std::string> outside;
    for (const auto& p : listing(scratch.path())) {
        if (!p.starts_with("a/dest/")) outside.insert(p);
    }
    EXPECT_EQ(outside, (std::set<std::string>{"a", "a/dest"})) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    SafeExtraction, RefusedMembers,
    ::testing::Values(
        RefusedCase{"dot-dot name", {tar_file("../escape", "x")}},
        RefusedCase{"dot-dot inside a name", {tar_file("x/../../escape", "x")}},
        RefusedCase{"absolute dot-dot name", {tar_file("//../escape", "x")}},
        RefusedCase{"symbolic link to an absolute path", {tar_symlink("s", "/etc/hostname")}},
        RefusedCase{"symbolic link outside", {tar_symlink("s", "../../x")}},
        RefusedCase{"nested symbolic link outside", {tar_symlink("d/s", "../../x")}},
        RefusedCase{"hard link to an absolute path", {tar_hardlink("h", "/etc/hostname")}},
        RefusedCase{"hard link outside", {tar_hardlink("h", "../a/dest/before")}},
        RefusedCase{"hard link to nothing", {tar_hardlink("h", "missing")}},
        RefusedCase{"character device", {tar_special("c", AE_IFCHR)}},
        RefusedCase{"block device", {tar_special("b", AE_IFBLK)}},
        RefusedCase{"pipe", {tar_special("p", AE_IFIFO)}},
        // Resolved through the links on disk: "l" is the destination itself, so "l/.."
        // is its parent, although the name alone reads as if it stayed inside.
        RefusedCase{"name through a link then up",
                    {tar_symlink("l", "."), tar_file("l/../escape", "x")}},
        RefusedCase{"link through a link then up",
                    {tar_symlink("l", "."),
                     tar_symlink("s", "l/../x")}},
        // "s" points inside while "l" does not exist; the link that then makes "l" the
        // destination itself would lead "s" outside.
        RefusedCase{"link that turns an earlier link outside",
                    {tar_symlink("s", "l/../x"),
                     tar_symlink("l", ".")}},
        RefusedCase{"file over a folder",
                    {tar_dir("d"), tar_file("d", "x")}}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (auto& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST_F(SafeExtraction, LaterMemberReplacesAnEarlierOneInsteadOfWritingThroughIt) {
    extract({tar_file("target", "keep"),
             tar_symlink("f", "target"),
             tar_file("f", "new")});
    EXPECT_EQ(read_file(dest / "target"), "keep");
    EXPECT_EQ(read_file(dest / "f"), "new");
    EXPECT_FALSE(fs::is_symlink(dest / "f"));
}

TEST_F(SafeExtraction, DoesNotDependOnTheCurrentFolder) {
    TempDir elsewhere;
    const fs::path previous = fs::current_path();
    fs::current_path(elsewhere.path());
    try {
        extract({tar_file("f", "x"), tar_file("d/g", "y")});
    } catch (...) {
        fs::current_path(previous);
        throw;
    }
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_EQ(listing(dest), (std::set<std::string>{"d", "d/g", "f"}));
}

TEST_F(SafeExtraction, RefusesDamagedArchives) {
    auto good = make_tar_gz({tar_file("f", std::string(5000, 'x'))});
    const std::vector<std::vector<unsigned char>> damaged{
        {},
        {'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'},
        std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
    };
    for (const auto& bytes : damaged) {
        EXPECT_THROW(extract_tar_gz(bytes, dest), ArchiveError) << bytes.size();
    }
}

TEST(SafeArchive, BuildsWhatItReadsBack) {
    TempDir dir;
    std::vector<brisklore::ArchiveMember> members;
    members.push_back({"a", brisklore::SecretBytes{'1', '2'}, 0640, {1650000000, 0}});
    members.push_back({"b", brisklore::SecretBytes{}, 0600, {1650000001, 0}});
    const auto bytes = brisklore::build_tar_gz(members);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0x1f);  // gzip
    EXPECT_EQ(bytes[1], 0x8b);
    const auto read = veltrane::testing::read_tar_gz(bytes);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].name, "a");
    EXPECT_EQ(read[0].type, static_cast<mode_t>(AE_IFREG));
    EXPECT_EQ(read[0].perm, 0640u);
    EXPECT_EQ(read[0].mtime, 1650000000);
    EXPECT_EQ(read[0].content, "12");
    EXPECT_EQ(read[1].name, "b");
    EXPECT_EQ(read[1].content, "");

    extract_tar_gz(bytes, dir.path());
    EXPECT_EQ(read_file(dir / "a"), "12");
    EXPECT_EQ(mode_of(dir / "a") & 07777, 0640u);
}

TEST(SafeArchive, EmptyArchiveIsValid) {
    TempDir dir;
    const auto bytes = brisklore::build_tar_gz({});
    EXPECT_TRUE(veltrane::testing::read_tar_gz(bytes).empty());
    extract_tar_gz(bytes, dir.path());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
