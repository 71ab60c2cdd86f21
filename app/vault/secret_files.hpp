#pragma once
// The vault's file work beside the library's crash-safe writer (veltrane/durable_file.hpp):
// reading a whole file into wiped memory, and removals.

#include "app/vault/secret_bytes.hpp"
#include "veltrane/durable_file.hpp"

#include <filesystem>
#include <string>

namespace brisklore {

using veltrane::StepHook;
using veltrane::throw_errno;
using veltrane::UniqueFd;

// The whole content of a file.
SecretBytes read_whole_file(const std::filesystem::path& path);

// Removes a file if it is there; true when it was.
bool remove_if_present(const std::filesystem::path& path);

// Removes a file or a folder tree without following links, going on past whatever cannot
// be removed.
void remove_tree_best_effort(const std::filesystem::path& path) noexcept;

}  // namespace brisklore
