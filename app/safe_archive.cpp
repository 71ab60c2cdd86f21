/*
 * Packs gzip-compressed tar archives into a memory buffer and unpacks them below a folder,
 * refusing members that would land outside it. Packing streams each member through libarchive into
 * a SecretBytes buffer via a write callback. Unpacking reads headers in order and hands each one
 * to an Extractor. The Extractor keeps a map from slash-joined relative paths to what it created
 * there, and resolves every name and link against that map rather than the disk. Each member is
 * checked in full before anything is written, so a refusal throws before any file, link or folder
 * for that member appears.
 */
#include "app/safe_archive.hpp"

#include "app/durable_file.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace brisklore {
namespace {

namespace fs = std::filesystem;

// Deleters so that unique_ptr frees libarchive handles on every path, including when a refusal
// throws partway through an extraction.
struct ArchiveReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Appends libarchive's last error text for the handle; when it has none, "unknown error" is used
// instead.
[[noreturn]] void fail(archive* a, const std::string& what) {
    const char* detail = archive_error_string(a);
    throw ArchiveError(what + ": " + (detail != nullptr ? detail : "unknown error"));
}

// ARCHIVE_OK and ARCHIVE_WARN pass; only codes below ARCHIVE_WARN throw, such as ARCHIVE_FAILED
// and ARCHIVE_FATAL.
void check(archive* a, int rc, const char* what) {
    if (rc < ARCHIVE_WARN) fail(a, what);
}

// The client pointer is the SecretBytes passed to archive_write_open. Every byte is appended and
// the full size is reported, so libarchive never sees a short write.
la_ssize_t append_to_buffer(archive*, void* client, const void* data, size_t size) {
    auto* out = static_cast<SecretBytes*>(client);
    const auto* bytes = static_cast<const unsigned char*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return static_cast<la_ssize_t>(size);
}

// Regular files keep read and write for their owner and lose what would let others change
// them or run them with raised rights.
mode_t safe_file_mode(mode_t mode) {
    // Example: 0071 & 0755 gives 0051; owner execute is unset, so clearing 0111 gives 0040, and
    // the result is 0640. 04755 gives 0755 unchanged.
    mode &= 0755;
    if ((mode & 0100) == 0) mode &= ~static_cast<mode_t>(0111);
    return mode | 0600;
}

using Components = std::vector<std::string>;

// Empty parts and "." are dropped and ".." is kept for the resolver; "a//./b/" gives {"a","b"}.
Components split(std::string_view path) {
    Components out;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        if (!part.empty() && part != ".") out.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Produces the keys of nodes_; no parts gives "", which stands for the root.
std::string join(const Components& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

[[noreturn]] void refuse(const std::string& name, const std::string& reason) {
    throw ArchiveError("Refused archive member '" + name + "': " + reason);
}

// Writes the members of one archive below a folder, keeping a model of what it created so
// that every path can be resolved, links included, without asking the file system to
// follow anything.
class Extractor {
public:
    Extractor(archive* a, const fs::path& folder) : archive_(a), folder_(folder) {
        // O_NOFOLLOW rejects a folder that is itself a symlink. Every later open is made relative
        // to this descriptor.
        root_ = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!root_) throw_errno("cannot open folder", folder);
    }

    void extract(archive_entry* entry) {
        const char* raw = archive_entry_pathname(entry);
        if (raw == nullptr) refuse("", "no name");
        std::string name = raw;
        std::string_view stripped = name;
        while (stripped.starts_with('/')) stripped.remove_prefix(1);
        const Components parts = split(stripped);

        const char* hardlink = archive_entry_hardlink(entry);
        const auto type = archive_entry_filetype(entry);
        // A hard-link entry skips the type test because its target is checked separately below.
        if (hardlink == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            refuse(name, type == AE_IFCHR || type == AE_IFBLK ? "device"
                         : type == AE_IFIFO                  ? "pipe"
                                                             : "special file");
        }

        if (hardlink == nullptr && type == AE_IFDIR) {
            // The last part is followed, so a folder member named by an earlier link lands at the
            // link's target. The descriptor opened here is closed at once; only the creation
            // matters.
            const auto dir = resolve({}, stripped, true);
            if (!dir) refuse(name, "outside the destination");
            UniqueFd fd = open_folder(*dir, name);
            return;
        }

        // Names such as "/", "." or "a/.." leave no leaf to create.
        if (parts.empty() || parts.back() == "..") refuse(name, "not a file name");
        const std::string leaf = parts.back();
        // The parent is resolved through links, but the leaf itself is not, because an existing
        // leaf is replaced.
        const auto parent = resolve({}, join(Components(parts.begin(), parts.end() - 1)), true);
        if (!parent) refuse(name, "outside the destination");
        Components path = *parent;
        path.push_back(leaf);
        const std::string key = join(path);

        // Every check comes before anything of this member is written.
        std::optional<Components> link_target;
        if (hardlink != nullptr) {
            const std::string_view target = hardlink;
            if (target.starts_with('/')) refuse(name, "link to an absolute path");
            // Hard-link targets are resolved from the root, as tar records them. The target must
            // already be a file made by this extraction.
            link_target = resolve({}, target, true);
            if (!link_target) refuse(name, "link outside the destination");
            const auto it = nodes_.find(join(*link_target));
            if (it == nodes_.end() || it->second.kind != Kind::file) refuse(name, "link to a missing file");
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || *target == '\0') refuse(name, "link without target");
            if (target[0] == '/') refuse(name, "link to an absolute path");
            // A symlink target is relative to the link's own folder. check_links_with then
            // re-tests every link with this one in place.
            if (!resolve(*parent, target, true)) refuse(name, "link outside the destination");
            check_links_with(key, Node{Kind::symlink, target, *parent}, name);
        }

        // Nothing for this member has been written before this point.
        UniqueFd dir = open_folder(*parent, name);
        clear_leaf(dir.get(), leaf, key, name);

        if (hardlink != nullptr) {
            // Flags 0 means linkat does not follow a final symlink; the model already guarantees
            // that the target is a file.
            if (::linkat(root_.get(), join(*link_target).c_str(), dir.get(), leaf.c_str(), 0) != 0) {
                throw_errno("cannot link", folder_ / key);
            }
            nodes_[key] = Node{Kind::file, {}, {}};
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (::symlinkat(target, dir.get(), leaf.c_str()) != 0) throw_errno("cannot create link", folder_ / key);
            nodes_[key] = Node{Kind::symlink, target, *parent};
        } else {
            write_file(entry, dir.get(), leaf, key);
            nodes_[key] = Node{Kind::file, {}, {}};
        }
    }

private:
    enum class Kind { directory, file, symlink };
    struct Node {
        Kind kind;
        std::string target;  // links: as recorded
        Components dir;      // links: the folder the target is relative to
    };

    // Resolves `path` from the folder `base` through the links made so far, as the kernel
    // would; parts that don't exist yet are taken as named. Nothing when the path leads
    // outside the destination or through too many links.
    std::optional<Components> resolve(Components base, std::string_view path, bool follow_last) const {
        // One budget of 40 link steps is shared across the whole recursive resolution. A cycle
        // such as a -> b -> a exhausts it and yields nothing.
        int budget = 40;
        return resolve_from(std::move(base), path, follow_last, budget);
    }

    std::optional<Components> resolve_from(Components base, std::string_view path, bool follow_last,
                                           int& budget) const {
        if (path.starts_with('/')) return std::nullopt;
        const Components parts = split(path);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // ".." at the root escapes. From base {"a"}, the path "../../x" pops to {} and then
            // fails.
            if (parts[i] == "..") {
                if (base.empty()) return std::nullopt;
                base.pop_back();
                continue;
            }
            base.push_back(parts[i]);
            const auto it = nodes_.find(join(base));
            const bool last = i + 1 == parts.size();
            // The link's own part is popped and its target is resolved from the link's folder,
            // which is how the kernel treats relative symlinks. A last part is left unfollowed
            // only when follow_last is false.
            if (it != nodes_.end() && it->second.kind == Kind::symlink && (!last || follow_last)) {
                if (--budget < 0) return std::nullopt;
                base.pop_back();
                auto next = resolve_from(std::move(base), it->second.target, true, budget);
                if (!next) return std::nullopt;
                base = std::move(*next);
            }
        }
        return base;
    }

    // A new link can change where the links before it lead: all of them must still stay
    // inside with it in place.
    void check_links_with(const std::string& key, Node link, const std::string& name) {
        // Any node already at the key is saved and restored, so nodes_ is unchanged whether the
        // check passes or fails. The real entry is added only after the link exists on disk.
        auto saved = nodes_.extract(key);
        nodes_[key] = std::move(link);
        bool inside = true;
        // Example: an earlier link "a/l" -> "../b/x" is fine until a new link "b" -> ".." is added
        // at the top. Then resolving "a/l" reaches b, follows it to ".." from the root, and
        // escapes.
        for (const auto& [path, node] : nodes_) {
            if (node.kind == Kind::symlink && !resolve(node.dir, node.target, true)) {
                inside = false;
                break;
            }
        }
        nodes_.erase(key);
        if (saved) nodes_.insert(std::move(saved));
        if (!inside) refuse(name, "link outside the destination");
    }

    // Opens a folder below the root by its resolved path, creating missing parts; every
    // part is opened without following links.
    UniqueFd open_folder(const Components& path, const std::string& name) {
        // A duplicate lets the walk replace fd while root_ stays open.
        UniqueFd fd(::dup(root_.get()));
        if (!fd) throw_errno("cannot open folder", folder_);
        Components walked;
        for (const auto& part : path) {
            walked.push_back(part);
            const std::string key = join(walked);
            const auto it = nodes_.find(key);
            if (it == nodes_.end()) {
                // A part missing from the model is created (mode 0777 less the umask) and
                // recorded. A part the model holds as a file or link is refused, so no link is
                // ever walked.
                if (::mkdirat(fd.get(), part.c_str(), 0777) != 0) throw_errno("cannot create folder", folder_ / key);
                nodes_[key] = Node{Kind::directory, {}, {}};
            } else if (it->second.kind != Kind::directory) {
                refuse(name, "'" + key + "' is not a folder");
            }
            UniqueFd next(::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) throw_errno("cannot open folder", folder_ / key);
            fd = std::move(next);
        }
        return fd;
    }

    // A later member of the same name replaces an earlier file or link, never a folder.
    void clear_leaf(int dir, const std::string& leaf, const std::string& key, const std::string& name) {
        const auto it = nodes_.find(key);
        // A key absent from the model means nothing of this extraction lies there, since the
        // folder starts empty.
        if (it == nodes_.end()) return;
        if (it->second.kind == Kind::directory) refuse(name, "would replace a folder");
        if (::unlinkat(dir, leaf.c_str(), 0) != 0) throw_errno("cannot replace", folder_ / key);
        nodes_.erase(it);
    }

    void write_file(archive_entry* entry, int dir, const std::string& leaf, const std::string& key) {
        const fs::path path = folder_ / key;
        // O_EXCL with O_NOFOLLOW refuses anything already on disk at the leaf. 0600 holds while
        // writing; the final mode is set afterwards.
        UniqueFd fd(::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) throw_errno("cannot create", path);
        unsigned char buf[16384];
        for (;;) {
            const la_ssize_t n = archive_read_data(archive_, buf, sizeof buf);
            if (n < 0) {
                // The buffer held member contents, so it is wiped before the error propagates, and
                // again after the last chunk.
                OPENSSL_cleanse(buf, sizeof buf);
                fail(archive_, "cannot read archive member '" + key + "'");
            }
            if (n == 0) break;
            write_all(fd.get(), std::span<const unsigned char>(buf, static_cast<std::size_t>(n)), path);
        }
        OPENSSL_cleanse(buf, sizeof buf);
        // fchmod sets the exact bits, unaffected by the umask that applied at creation.
        if (::fchmod(fd.get(), safe_file_mode(archive_entry_perm(entry))) != 0) {
            throw_errno("cannot set permissions of", path);
        }
        // Times are set last, because writing the data would otherwise overwrite them.
        if (archive_entry_mtime_is_set(entry)) {
            const timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
            const timespec times[2] = {mtime, mtime};
            if (::futimens(fd.get(), times) != 0) throw_errno("cannot set times of", path);
        }
    }

    archive* archive_;
    fs::path folder_;
    UniqueFd root_;
    std::map<std::string, Node> nodes_;
};

}  // namespace

SecretBytes build_tar_gz(const std::vector<ArchiveMember>& members) {
    SecretBytes out;
    std::unique_ptr<archive, ArchiveWriteFree> a(archive_write_new());
    if (!a) throw ArchiveError("cannot start an archive");
    check(a.get(), archive_write_add_filter_gzip(a.get()), "cannot set up gzip");
    check(a.get(), archive_write_set_format_pax_restricted(a.get()), "cannot set up tar");
    // The last block is not padded out to a full record, so the output ends just after the
    // archive's final data.
    check(a.get(), archive_write_set_bytes_in_last_block(a.get(), 1), "cannot set up tar");
    // `out` is the callback's client and must outlive the handle. The archive is closed before
    // `out` is returned.
    check(a.get(), archive_write_open(a.get(), &out, nullptr, append_to_buffer, nullptr), "cannot open archive");
    for (const auto& m : members) {
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), m.name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // Members are always written as regular files with the mode masked to 07777. A short data
        // write fails the build.
        archive_entry_set_perm(entry.get(), m.mode & 07777);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(m.content.size()));
        archive_entry_set_mtime(entry.get(), m.mtime.tv_sec, m.mtime.tv_nsec);
        check(a.get(), archive_write_header(a.get(), entry.get()), "cannot add archive member");
        if (!m.content.empty()) {
            const la_ssize_t n = archive_write_data(a.get(), m.content.data(), m.content.size());
            if (n < 0 || static_cast<std::size_t>(n) != m.content.size()) fail(a.get(), "cannot add archive member");
        }
    }
    check(a.get(), archive_write_close(a.get()), "cannot finish archive");
    return out;
}

void extract_tar_gz(std::span<const unsigned char> data, const fs::path& folder) {
    std::unique_ptr<archive, ArchiveReadFree> a(archive_read_new());
    if (!a) throw ArchiveError("cannot open the archive");
    check(a.get(), archive_read_support_filter_gzip(a.get()), "cannot set up gzip");
    check(a.get(), archive_read_support_format_tar(a.get()), "cannot set up tar");
    // Reads straight from `data`, which must stay valid until the loop ends.
    check(a.get(), archive_read_open_memory(a.get(), data.data(), data.size()), "cannot open the archive");
    Extractor extractor(a.get(), folder);
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a.get(), &entry);
        // The loop ends only at end of archive or when a header error or refused member throws;
        // warnings pass through check.
        if (rc == ARCHIVE_EOF) break;
        check(a.get(), rc, "damaged archive");
        extractor.extract(entry);
    }
}

}  // namespace brisklore
