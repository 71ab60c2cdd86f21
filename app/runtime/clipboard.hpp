#pragma once
// The system clipboard through a clipboard program (xclip, else xsel), run without a shell.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisklore {

// Runs the first clipboard program found on `search_path` (the PATH of the process when
// empty) with `text` on its standard input and waits for it; its exit status is not
// examined. Throws std::runtime_error when no clipboard program is found or it cannot run.
void copy_with_system_command(std::string_view text, const std::optional<std::string>& search_path = std::nullopt);

// The clipboard's text through the first clipboard program found on `search_path`, or
// nothing when there is none or it gives nothing.
std::optional<std::string> read_with_system_command(const std::optional<std::string>& search_path = std::nullopt);

// A secret (a recovery phrase) put on the clipboard: copied like any text, and remembered
// by its digest only, so that it can be taken off again. Returns the copy's number, for
// clear_secret_clipboard.
std::uint64_t copy_secret_with_system_command(std::string_view text,
                                              const std::optional<std::string>& search_path = std::nullopt);

// Empties the clipboard when it still holds the last secret copied (and, given a number,
// when that copy is still the last one), then forgets the secret; what the user copied
// since stays. True when it emptied the clipboard.
bool clear_secret_clipboard(std::optional<std::uint64_t> copy = std::nullopt);

}  // namespace brisklore
