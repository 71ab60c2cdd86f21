#pragma once
// The system clipboard through a clipboard program (xclip, else xsel), run without a shell.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisklore {

// Runs the first clipboard program found on `search_path` (the PATH of the process when
// empty) with `text` on its standard input and waits for it; its exit status is not
// examined. Throws std::runtime_error when no clipboard program is found or it cannot run.
void copy_with_system_command(std::string_view text, const std::optional<std::string>& search_path = std::nullopt);

// The same for a secret: the clipboard program serves the selection in the foreground as a
// child of this process and ends with it, so that the text leaves the clipboard when the
// program ends, however it ends. Call it on a thread that lives as long as the process (the
// program ends with that thread). Returns the program's process id: nobody waits for it, and
// the caller reaps it once it has ended.
int copy_held_by_this_process(std::string_view text, const std::optional<std::string>& search_path = std::nullopt);

// The clipboard's text through the first clipboard program found on `search_path`, or
// nothing when there is none or it gives nothing.
std::optional<std::string> read_with_system_command(const std::optional<std::string>& search_path = std::nullopt);

// The secrets (recovery phrases) put on the clipboard in one run: each copied so that it
// ends with the program, the last one remembered by its digest only, so that it can be taken off again. The
// application context holds the run's one. Safe from any thread.
class SecretClipboard {
public:
    SecretClipboard() = default;
    ~SecretClipboard();
    SecretClipboard(const SecretClipboard&) = delete;
    SecretClipboard& operator=(const SecretClipboard&) = delete;

    // Copies `text`, held by this process (copy_held_by_this_process), and remembers it as the
    // last secret. Returns the copy's number, for clear.
    std::uint64_t copy(std::string_view text, const std::optional<std::string>& search_path = std::nullopt);

    // Empties the clipboard when it still holds the last secret copied (and, given a number,
    // when that copy is still the last one), then forgets the secret; what the user copied
    // since stays. True when it emptied the clipboard.
    bool clear(std::optional<std::uint64_t> copy = std::nullopt);

private:
    // The last secret copied: its digest (SHA-256), its number and the search path it was
    // copied with.
    struct Record {
        std::array<unsigned char, 32> digest{};
        std::uint64_t number = 0;
        std::optional<std::string> search_path;
    };

    std::mutex _mutex;
    std::optional<Record> _last;
    std::uint64_t _copies = 0;
    // The programs that hold or held a copy, until reaped: each copy and clear reaps those
    // that have ended.
    std::vector<int> _held;
};

}  // namespace brisklore
