#pragma once
// Gzip-compressed tar archives built and opened in memory, and extraction under a policy
// that keeps every member inside the target folder.

#include "app/secret_bytes.hpp"

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisklore {

// A damaged archive, or a member that the extraction policy refuses.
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

// A gzip-compressed tar archive of the members, in order.
SecretBytes build_tar_gz(const std::vector<ArchiveMember>& members);

// Unpacks a gzip-compressed tar archive into `folder`, an existing folder that is empty and
// that only this process writes to. Paths are resolved from a descriptor of that folder,
// never from the current folder.
//
// Policy:
// - leading slashes are taken off member names; a name that still leads outside the folder
//   is refused;
// - symbolic and hard links whose target is absolute or resolves outside the folder are
//   refused, and so is a link that would make an earlier link resolve outside;
// - devices, pipes and every other special member are refused;
// - regular files are created owner read and write, without group and other write,
//   without setuid, setgid and sticky bits, and without group and other execute when the
//   owner has none; owner and group recorded in the archive are ignored.
//
// The first refused member stops the extraction with an ArchiveError; whatever was
// written before it stays, so the caller removes the folder.
void extract_tar_gz(std::span<const unsigned char> archive, const std::filesystem::path& folder);

}  // namespace brisklore
