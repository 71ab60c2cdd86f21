/*
 * Tests that extract_tar_gz writes a gzip tar into a destination only when every member is a plain
 * file whose name, once leading slashes and ./ are removed, is a, b or c, and whose size is at
 * most 1000 bytes. Any other member, or damaged input, refuses the whole archive with ArchiveError
 * before any file is written. Extracted files get mode 0600, keep their recorded modification time
 * and belong to the running user. The last two tests build archives with build_tar_gz, read them
 * back and extract them.
 */
#include "app/vault/safe_archive.hpp"

#include "tests/support/file_mode.hpp"
#include "tests/support/tar_builder.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using brisklore::ArchiveError;
using brisklore::extract_tar_gz;
using veltrane::testing::make_tar_gz;
using veltrane::testing::mode_of;
using veltrane::testing::read_file;
using veltrane::testing::tar_dir;
using veltrane::testing::tar_file;
using veltrane::testing::tar_hardlink;
using veltrane::testing::tar_special;
using veltrane::testing::tar_symlink;
using veltrane::testing::TarMember;
using veltrane::testing::TempDir;

// The allowed names and the size limit that every extraction in these tests uses.
constexpr std::array<std::string_view, 3> names{"a", "b", "c"};
constexpr std::uint64_t max_size = 1000;
const brisklore::ExtractionLimits limits{names, max_size};

// Every path below `root`, relative to it.
std::set<std::string> listing(const fs::path& root) {
    std::set<std::string> out;
    // The iteration recurses, so nested entries appear as paths such as a/dest.
    for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
    return out;
}

// The destination sits two levels down in a scratch folder, so that every escape lands
// somewhere the test can look: in the scratch folder, its sub folder, or beside them.
class SafeExtraction : public ::testing::Test {
protected:
    // The destination must already exist before extraction, so the fixture creates scratch/a/dest.
    SafeExtraction() { fs::create_directories(dest); }

    void extract(const std::vector<TarMember>& members) { extract_tar_gz(make_tar_gz(members), dest, limits); }

    TempDir scratch;
    // From scratch/a/dest, both ../b and x/../../b resolve to scratch/a/b, a place that the
    // listing of scratch covers.
    fs::path dest = scratch.path() / "a" / "dest";
};

TEST_F(SafeExtraction, UnpacksTheNamedFiles) {
    extract({tar_file("a", "one"), tar_file("c", "three")});
    EXPECT_EQ(listing(dest), (std::set<std::string>{"a", "c"}));
    EXPECT_EQ(read_file(dest / "a"), "one");
    EXPECT_EQ(read_file(dest / "c"), "three");
    // Counting the entries of scratch/a catches a member written beside the destination.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path() / "a"), {}), 1);  // only the destination
}

TEST_F(SafeExtraction, TakesLeadingSlashesAndDotPartsOffNames) {
    // Each name reduces to an allowed one: /a becomes a, ///b becomes b and ./c becomes c.
    extract({tar_file("/a", "x"), tar_file("///b", "y"), tar_file("./c", "z")});
    EXPECT_EQ(listing(dest), (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(read_file(dest / "b"), "y");
}

TEST_F(SafeExtraction, KeepsModificationTimeAndIgnoresRecordedOwner) {
    TarMember member = tar_file("a", "x");
    // The recorded owner 4321 differs from the test's ids, so if it were applied, the owner checks
    // below would fail.
    member.uid = member.gid = 4321;
    member.mtime = 1600000000;
    extract({member});
    struct stat st {};
    ASSERT_EQ(::stat((dest / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_gid, ::getgid());
}

class FileModes : public SafeExtraction, public ::testing::WithParamInterface<mode_t> {};

// Whatever the archive records, a file holding credentials is readable by its owner only.
TEST_P(FileModes, AreOwnerOnly) {
    // The modes include setuid, setgid and sticky bits, no permission at all and execute only;
    // every one must end as 0600.
    extract({tar_file("a", "x", GetParam())});
    EXPECT_EQ(mode_of(dest / "a"), 0600u) << std::oct << GetParam();
}

INSTANTIATE_TEST_SUITE_P(SafeExtraction, FileModes,
                         ::testing::Values(0644, 0755, 04755, 02755, 01755, 0666, 0777, 0000, 0400, 0200, 0011));

struct RefusedCase {
    const char* what;
    std::vector<TarMember> members;
};

// GoogleTest prints this label for a failing parameter instead of dumping the struct's bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }

class RefusedMembers : public SafeExtraction, public ::testing::WithParamInterface<RefusedCase> {};

// The refused member comes after a good one and before another: the archive is refused
// whole and nothing at all is written, inside the destination or outside it.
TEST_P(RefusedMembers, RefuseTheArchiveBeforeWriting) {
    // The refused members sit between a and c, so the test checks both that the good member before
    // them is not written and that the member after them is not written.
    std::vector<TarMember> members{tar_file("a", "first")};
    members.insert(members.end(), GetParam().members.begin(), GetParam().members.end());
    members.push_back(tar_file("c", "last"));
    EXPECT_THROW(extract(members), ArchiveError);
    // Listing from scratch rather than from dest also catches files that escaped into scratch/a.
    EXPECT_EQ(listing(scratch.path()), (std::set<std::string>{"a", "a/dest"})) << GetParam().what;
}

// The cases include b followed by /b, which become the same name once the slash is removed, and a
// file one byte over the limit.
INSTANTIATE_TEST_SUITE_P(
    SafeExtraction, RefusedMembers,
    ::testing::Values(
        RefusedCase{"dot-dot name", {tar_file("../b", "x")}},
        RefusedCase{"dot-dot inside a name", {tar_file("x/../../b", "x")}},
        RefusedCase{"absolute dot-dot name", {tar_file("//../b", "x")}},
        RefusedCase{"name in a folder", {tar_file("d/b", "x")}},
        RefusedCase{"unexpected name", {tar_file("cells.json", "x")}},
        RefusedCase{"same name twice", {tar_file("b", "x"), tar_file("/b", "y")}},
        RefusedCase{"too large", {tar_file("b", std::string(max_size + 1, 'x'))}},
        RefusedCase{"folder", {tar_dir("b")}},
        RefusedCase{"symbolic link", {tar_symlink("b", "a")}},
        RefusedCase{"symbolic link to an absolute path", {tar_symlink("b", "/etc/hostname")}},
        RefusedCase{"hard link", {tar_hardlink("b", "a")}},
        RefusedCase{"character device", {tar_special("b", AE_IFCHR)}},
        RefusedCase{"block device", {tar_special("b", AE_IFBLK)}},
        RefusedCase{"pipe", {tar_special("b", AE_IFIFO)}}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "dot-dot name" becomes
        // dot_dot_name; the unsigned char cast keeps isalnum defined for negative chars.
        std::string name = info.param.what;
        for (auto& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// A file of exactly max_size bytes is accepted, so the limit is inclusive.
TEST_F(SafeExtraction, TakesAFileOfTheLargestSize) {
    extract({tar_file("a", std::string(max_size, 'x'))});
    EXPECT_EQ(fs::file_size(dest / "a"), max_size);
}

TEST_F(SafeExtraction, DoesNotDependOnTheCurrentFolder) {
    TempDir elsewhere;
    const fs::path previous = fs::current_path();
    // Running from another folder shows that nothing is written relative to the current folder.
    fs::current_path(elsewhere.path());
    try {
        extract({tar_file("a", "x"), tar_file("b", "y")});
    } catch (...) {
        // The folder is restored before rethrowing so later tests do not run inside this one's
        // TempDir.
        fs::current_path(previous);
        throw;
    }
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_EQ(listing(dest), (std::set<std::string>{"a", "b"}));
}

// A damaged archive writes nothing, even when its first members read well.
TEST_F(SafeExtraction, RefusesDamagedArchives) {
    auto good = make_tar_gz({tar_file("a", "x"), tar_file("b", std::string(900, 'y'))});
    // Empty input, text that is not gzip, the first half of a good archive, and a good archive
    // without its last four bytes.
    const std::vector<std::vector<unsigned char>> damaged{
        {},
        {'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'},
        std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
        std::vector<unsigned char>(good.begin(), good.end() - 4),  // gzip trailer cut off
    };
    for (const auto& bytes : damaged) {
        EXPECT_THROW(extract_tar_gz(bytes, dest, limits), ArchiveError) << bytes.size();
        // dest must stay empty after every attempt, so each case also starts from an empty folder.
        EXPECT_TRUE(fs::is_empty(dest)) << bytes.size();
    }
}

TEST(SafeArchive, BuildsWhatItReadsBack) {
    TempDir dir;
    std::vector<brisklore::ArchiveMember> members;
    members.push_back({"a", brisklore::SecretBytes{'1', '2'}, 0640, {1650000000, 0}});
    members.push_back({"b", brisklore::SecretBytes{}, 0600, {1650000001, 0}});
    const auto bytes = brisklore::build_tar_gz(members);
    // Checked first so the byte reads below stay in range.
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0x1f);  // gzip
    EXPECT_EQ(bytes[1], 0x8b);
    const auto read = veltrane::testing::read_tar_gz(bytes);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].name, "a");
    EXPECT_EQ(read[0].type, static_cast<mode_t>(AE_IFREG));
    // Building keeps the 0640 that was given, whereas extraction writes 0600.
    EXPECT_EQ(read[0].perm, 0640u);
    EXPECT_EQ(read[0].mtime, 1650000000);
    EXPECT_EQ(read[0].content, "12");
    EXPECT_EQ(read[1].name, "b");
    EXPECT_EQ(read[1].content, "");

    // Both names are allowed, so the built archive also passes extraction, and b is written as an
    // empty file.
    extract_tar_gz(bytes, dir.path(), limits);
    EXPECT_EQ(read_file(dir / "a"), "12");
    EXPECT_EQ(read_file(dir / "b"), "");
}

TEST(SafeArchive, EmptyArchiveIsValid) {
    TempDir dir;
    const auto bytes = brisklore::build_tar_gz({});
    EXPECT_TRUE(veltrane::testing::read_tar_gz(bytes).empty());
    // An archive with no members is accepted and writes nothing.
    extract_tar_gz(bytes, dir.path(), limits);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
