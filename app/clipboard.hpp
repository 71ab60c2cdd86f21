#pragma once
// The system clipboard through a clipboard program (xclip, else xsel), run without a shell.

#include <optional>
#include <string>
#include <string_view>

namespace brisklore {

// Runs the first clipboard program found on `search_path` (the PATH of the process when
// empty) with `text` on its standard input and waits for it; its exit status is not
// examined. Throws std::runtime_error when no clipboard program is found or it cannot run.
void copy_with_system_command(std::string_view text, const std::optional<std::string>& search_path = std::nullopt);

// The search path used by the application's copy_to_clipboard; only tests set it.
void set_clipboard_search_path(std::optional<std::string> search_path);
std::optional<std::string> clipboard_search_path();

}  // namespace brisklore
