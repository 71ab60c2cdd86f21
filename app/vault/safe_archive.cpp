/*
 * Builds gzip-compressed tar archives in memory with libarchive and reads them back under strict
 * limits. Writing sends each output block through append_to_buffer into a SecretBytes. Reading
 * opens the bytes in place. walk then checks each header: it must be a regular file with an
 * expected bare name, seen only once, with a declared size within the limit. Only after that does
 * read_member pull the data in bounded, wiped chunks. extract_tar_gz reads and checks the whole
 * archive before creating each file fresh in the target folder. Every libarchive failure and every
 * refusal becomes an ArchiveError.
 */
#include "app/vault/safe_archive.hpp"

#include "app/vault/secret_files.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>

namespace brisklore {
namespace {

namespace fs = std::filesystem;

// These deleters let unique_ptr free libarchive handles on every exit, throws included.
struct ArchiveReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Reader = std::unique_ptr<archive, ArchiveReadFree>;

[[noreturn]] void fail(archive* a, const std::string& what) {
    const char* detail = archive_error_string(a);
    // libarchive may have no error text, so a fixed fallback is used.
    throw ArchiveError(what + ": " + (detail != nullptr ? detail : "unknown error"));
}

void check(archive* a, int rc, const char* what) {
    // ARCHIVE_OK and ARCHIVE_WARN pass; ARCHIVE_FAILED and ARCHIVE_FATAL throw.
    if (rc < ARCHIVE_WARN) fail(a, what);
}

// Returning the full size tells libarchive that the whole block was taken.
la_ssize_t append_to_buffer(archive*, void* client, const void* data, size_t size) {
    auto* out = static_cast<SecretBytes*>(client);
    const auto* bytes = static_cast<const unsigned char*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return static_cast<la_ssize_t>(size);
}

[[noreturn]] void refuse(const std::string& name, const std::string& reason) {
    throw ArchiveError("Refused archive member '" + name + "': " + reason);
}

// Only the gzip filter and the tar format are enabled, so other compressions or formats are not
// recognized.
Reader open_reader(std::span<const unsigned char> data) {
    Reader a(archive_read_new());
    if (!a) throw ArchiveError("cannot open the archive");
    check(a.get(), archive_read_support_filter_gzip(a.get()), "cannot set up gzip");
    check(a.get(), archive_read_support_format_tar(a.get()), "cannot set up tar");
    // The reader works on the caller's bytes, which must stay alive while it is used.
    check(a.get(), archive_read_open_memory(a.get(), data.data(), data.size()), "cannot open the archive");
    return a;
}

// The bare file name a member is taken under: leading slashes and "." parts dropped.
// Empty when anything else (a folder part, "..") remains.
std::string bare_name(std::string_view name) {
    std::string out;
    while (!name.empty()) {
        const auto slash = name.find('/');
        const auto part = name.substr(0, slash);
        if (!part.empty() && part != ".") {
            // Examples: "/.env" and "./.env" give ".env"; "dir/.env" gives empty because a part
            // came before; "../.env" gives empty at "..".
            if (!out.empty() || part == "..") return {};
            out = part;
        }
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    return out;
}

// Reads every member's data in bounded chunks, handing each chunk to `sink`; wipes the
// buffer afterwards.
void read_member(archive* a, const std::string& name, std::uint64_t limit,
                 const std::function<void(std::span<const unsigned char>)>& sink) {
    unsigned char buf[16384];
    std::uint64_t total = 0;
    try {
        for (;;) {
            const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
            if (n < 0) fail(a, "cannot read archive member '" + name + "'");
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
            // The limit is checked against the bytes actually read, not the declared size: with a
            // 65536 limit, the fifth 16384-byte chunk brings the total to 81920 and is refused.
            if (total > limit) refuse(name, "too large");
            sink(std::span<const unsigned char>(buf, static_cast<std::size_t>(n)));
        }
    } catch (...) {
        OPENSSL_cleanse(buf, sizeof buf);
        throw;
    }
    OPENSSL_cleanse(buf, sizeof buf);
}

// Walks the members; `member` hears each one once it has passed the limits, and reads its
// data itself.
void walk(archive* a, const ExtractionLimits& limits,
          const std::function<void(archive_entry*, const std::string&)>& member) {
    std::set<std::string> seen;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        check(a, rc, "damaged archive");

        const char* raw = archive_entry_pathname(entry);
        const std::string recorded = raw != nullptr ? raw : "";
        // Hard links and every non-regular type are refused before the name is even looked at.
        if (archive_entry_hardlink(entry) != nullptr || archive_entry_filetype(entry) != AE_IFREG) {
            refuse(recorded, "not a regular file");
        }
        // The recorded name is kept for messages; the bare name is what gets matched and returned.
        const std::string name = bare_name(recorded);
        if (std::find(limits.names.begin(), limits.names.end(), name) == limits.names.end()) {
            refuse(recorded, "not an expected file name");
        }
        // Duplicates are caught after normalising, so ".env" and "./.env" in one archive are
        // refused.
        if (!seen.insert(name).second) refuse(recorded, "appears twice");
        // The declared size must be present and within the limit, which also bounds the reserve in
        // read_tar_gz.
        if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0 ||
            static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_file_size) {
            refuse(recorded, "too large");
        }
        member(entry, name);
    }
}

}  // namespace

SecretBytes build_tar_gz(const std::vector<ArchiveMember>& members) {
    SecretBytes out;
    std::unique_ptr<archive, ArchiveWriteFree> a(archive_write_new());
    if (!a) throw ArchiveError("cannot start an archive");
    check(a.get(), archive_write_add_filter_gzip(a.get()), "cannot set up gzip");
    check(a.get(), archive_write_set_format_pax_restricted(a.get()), "cannot set up tar");
    // A last block of 1 byte keeps the output from being padded to a full record.
    check(a.get(), archive_write_set_bytes_in_last_block(a.get(), 1), "cannot set up tar");
    check(a.get(), archive_write_open(a.get(), &out, nullptr, append_to_buffer, nullptr), "cannot open archive");
    for (const auto& m : members) {
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), m.name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // Only permission bits are kept from the mode.
        archive_entry_set_perm(entry.get(), m.mode & 07777);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(m.content.size()));
        archive_entry_set_mtime(entry.get(), m.mtime.tv_sec, m.mtime.tv_nsec);
        check(a.get(), archive_write_header(a.get(), entry.get()), "cannot add archive member");
        if (!m.content.empty()) {
            const la_ssize_t n = archive_write_data(a.get(), m.content.data(), m.content.size());
            // A short write counts as a failure.
            if (n < 0 || static_cast<std::size_t>(n) != m.content.size()) fail(a.get(), "cannot add archive member");
        }
    }
    // Closing flushes the gzip trailer into out; without it the buffer would not hold a complete
    // archive.
    check(a.get(), archive_write_close(a.get()), "cannot finish archive");
    return out;
}

std::vector<ArchiveMember> read_tar_gz(std::span<const unsigned char> data, const ExtractionLimits& limits) {
    std::vector<ArchiveMember> members;
    Reader a = open_reader(data);
    walk(a.get(), limits, [&](archive_entry* entry, const std::string& name) {
        // Members read back always get mode 0600, whatever the archive recorded, and a zero mtime
        // unless one is set.
        ArchiveMember member{name, {}, 0600, {}};
        member.content.reserve(static_cast<std::size_t>(archive_entry_size(entry)));
        read_member(a.get(), name, limits.max_file_size, [&](std::span<const unsigned char> chunk) {
            member.content.insert(member.content.end(), chunk.begin(), chunk.end());
        });
        if (archive_entry_mtime_is_set(entry)) member.mtime = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
        members.push_back(std::move(member));
    });
    return members;
}

void extract_tar_gz(std::span<const unsigned char> data, const fs::path& folder, const ExtractionLimits& limits) {
    // The whole archive is read and checked first, so that nothing is written from an
    // archive that turns out damaged or refused further on.
    const std::vector<ArchiveMember> members = read_tar_gz(data, limits);

    // The folder is opened without following a link, and members are created relative to this
    // descriptor with openat.
    const UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) throw_errno("cannot open folder", folder);
    for (const auto& member : members) {
        const fs::path path = folder / member.name;
        // O_EXCL makes an existing file of that name fail the extraction instead of being
        // overwritten.
        UniqueFd fd(::openat(root.get(), member.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) throw_errno("cannot create", path);
        if (::fchmod(fd.get(), 0600) != 0) throw_errno("cannot set permissions of", path);
        veltrane::write_all(fd.get(), member.content, path);
        // An all-zero mtime means none was recorded, so the file keeps its creation time.
        if (member.mtime.tv_sec != 0 || member.mtime.tv_nsec != 0) {
            const timespec times[2] = {member.mtime, member.mtime};
            if (::futimens(fd.get(), times) != 0) throw_errno("cannot set times of", path);
        }
    }
}

}  // namespace brisklore
