/*
 * Tests describe archive members as TarMember values, usually made by the factory functions, which
 * set the type and a fitting permission. make_tar_gz turns a list of them into gzip-compressed tar
 * bytes in memory through libarchive, and read_tar_gz parses such bytes back into TarMember
 * values. Reading fills name, type, permissions, time and regular content only, so a round trip
 * loses owners and link targets.
 */
#pragma once
// Builds gzip-compressed tar archives member by member, with whatever names, types, modes
// and link targets a test needs, and reads archives back as a list of members.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrane::testing {

struct TarMember {
    std::string name;
    mode_t type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFBLK, AE_IFIFO
    mode_t perm = 0644;
    std::string content;
    std::string symlink;   // target of a symbolic link
    std::string hardlink;  // target of a hard link (the member is then a link)
    std::int64_t uid = 0;
    std::int64_t gid = 0;
    // A fixed default time, so members carry the same timestamp on every run unless a test sets
    // one.
    std::int64_t mtime = 1700000000;
};

inline TarMember tar_file(std::string name, std::string content, mode_t perm = 0644) {
    TarMember m;
    m.name = std::move(name);
    m.content = std::move(content);
    m.perm = perm;
    return m;
}

inline TarMember tar_dir(std::string name) {
    TarMember m;
    m.name = std::move(name);
    m.type = AE_IFDIR;
    m.perm = 0755;
    return m;
}

inline TarMember tar_symlink(std::string name, std::string target) {
    TarMember m;
    m.name = std::move(name);
    m.type = AE_IFLNK;
    m.perm = 0777;
    m.symlink = std::move(target);
    return m;
}

// Keeps the regular-file type; make_tar_gz writes no data for a member with a hard link target,
// whatever content holds.
inline TarMember tar_hardlink(std::string name, std::string target) {
    TarMember m;
    m.name = std::move(name);
    m.hardlink = std::move(target);
    return m;
}

// A device or a pipe.
inline TarMember tar_special(std::string name, mode_t type) {
    TarMember m;
    m.name = std::move(name);
    m.type = type;
    m.perm = 0666;
    return m;
}

inline std::vector<unsigned char> make_tar_gz(const std::vector<TarMember>& members) {
    std::vector<unsigned char> out;
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
    archive_write_add_filter_gzip(a.get());
    // Plain ustar headers, with pax extended headers only where ustar cannot hold a value, such as
    // a long name.
    archive_write_set_format_pax_restricted(a.get());
    // The output is not padded out to a full block; it ends right after the last record.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    // Appends every chunk libarchive hands over to the vector given as client data and reports all
    // of it written.
    auto write = [](archive*, void* client, const void* data, size_t size) -> la_ssize_t {
        auto* buf = static_cast<std::vector<unsigned char>*>(client);
        buf->insert(buf->end(), static_cast<const unsigned char*>(data),
                    static_cast<const unsigned char*>(data) + size);
        return static_cast<la_ssize_t>(size);
    };
    if (archive_write_open(a.get(), &out, nullptr, write, nullptr) != ARCHIVE_OK) {
        throw std::runtime_error(archive_error_string(a.get()));
    }
    for (const auto& m : members) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(e.get(), m.name.c_str());
        archive_entry_set_filetype(e.get(), m.type);
        archive_entry_set_perm(e.get(), m.perm);
        archive_entry_set_uid(e.get(), m.uid);
        archive_entry_set_gid(e.get(), m.gid);
        archive_entry_set_mtime(e.get(), m.mtime, 0);
        if (!m.symlink.empty()) archive_entry_set_symlink(e.get(), m.symlink.c_str());
        if (!m.hardlink.empty()) archive_entry_set_hardlink(e.get(), m.hardlink.c_str());
        // Every device member gets the same fixed major and minor numbers.
        if (m.type == AE_IFCHR || m.type == AE_IFBLK) archive_entry_set_rdev(e.get(), makedev(1, 3));
        // Only regular files that are not hard links carry data; every other member gets size 0,
        // so the header and data agree.
        const bool has_data = m.type == AE_IFREG && m.hardlink.empty();
        archive_entry_set_size(e.get(), has_data ? static_cast<la_int64_t>(m.content.size()) : 0);
        // Warnings are accepted; only results below ARCHIVE_WARN stop the build with libarchive's
        // message.
        if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a.get()));
        if (has_data && !m.content.empty()) archive_write_data(a.get(), m.content.data(), m.content.size());
    }
    // Closing flushes the remaining compressed data and the gzip trailer into out, which is
    // complete only afterwards.
    archive_write_close(a.get());
    return out;
}

// The members of a gzip-compressed tar archive, in order (content of regular files only).
inline std::vector<TarMember> read_tar_gz(std::span<const unsigned char> data) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
        throw std::runtime_error(archive_error_string(a.get()));
    }
    std::vector<TarMember> out;
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
        TarMember m;
        m.name = archive_entry_pathname(e);
        m.type = archive_entry_filetype(e);
        m.perm = archive_entry_perm(e);
        m.mtime = archive_entry_mtime(e);
        char buf[4096];
        la_ssize_t n;
        while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) m.content.append(buf, static_cast<std::size_t>(n));
        out.push_back(std::move(m));
    }
    if (rc != ARCHIVE_EOF) throw std::runtime_error(archive_error_string(a.get()));
    return out;
}

}  // namespace veltrane::testing
