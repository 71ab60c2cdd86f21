#pragma once
// Gzip-compressed tar archives built and opened in memory. Extraction takes only a few
// small, named, regular files and refuses any other archive whole, before writing.

#include "app/vault/secret_bytes.hpp"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brisklore {

// A damaged archive, or a member that the extraction refuses.
class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A regular file to pack.
struct ArchiveMember {
    std::string name;
    SecretBytes content;
    mode_t mode = 0600;  // permission bits
    timespec mtime{};
};

// What an archive may hold to be extracted.
struct ExtractionLimits {
    // The only member names taken, each at most once; a name is taken after leading
    // slashes and "." parts are dropped, and must then be a bare file name.
    std::span<const std::string_view> names;
    // Bytes of one member.
    std::uint64_t max_file_size = 0;
};

// A gzip-compressed tar archive of the members, in order.
SecretBytes build_tar_gz(const std::vector<ArchiveMember>& members);

// The members of a gzip-compressed tar archive, read into memory and checked as
// extract_tar_gz checks them; each member's mode is 0600, whatever the archive recorded.
std::vector<ArchiveMember> read_tar_gz(std::span<const unsigned char> archive, const ExtractionLimits& limits);

// Unpacks a gzip-compressed tar archive into `folder`, an existing empty folder that only
// this process writes to. The whole archive is read and checked first: a damaged archive, a
// member that is not a regular file (folders, links, devices, pipes), a name outside
// `limits.names` or seen twice, or a member larger than `limits.max_file_size` throws an
// ArchiveError before anything is written. Every file is created owner read and write only
// (0600) with its recorded modification time; recorded modes, owners and groups are not
// applied.
void extract_tar_gz(std::span<const unsigned char> archive, const std::filesystem::path& folder,
                    const ExtractionLimits& limits);

}  // namespace brisklore
