#pragma once
// The operations that the live listener received in this run, kept for the transaction page.
// Each is numbered in order of arrival; the newest are kept within a count and a byte budget.
// The page asks for what comes after the last number it has, so every operation reaches a page
// once and in order, whether it came before the window existed, while another page showed, or
// while the page was loading; and the page takes them at its own pace, a bounded answer at a
// time, with long texts cut (the whole text on request).

#include "veltrane/json_text.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace brisklore {

using veltrane::Json;

struct KeptCellMessage {
    // The sender the message names inside its sealed payload: anyone can name any cell there.
    std::string from_cell_id;
    // The sender the network authenticated (the pushed operation's `from`), when it said.
    std::optional<std::string> sender;
    std::string to_cell_id;
    std::string message;
    std::string timestamp;
    Json id;  // null when the cell message has none
};

struct KeptPushLimits {
    std::size_t entries = 1000;               // the newest kept
    std::size_t bytes = 8u << 20;             // of all kept texts together
    std::size_t text_bytes = 1u << 20;        // of one kept text; a longer one is kept cut
    std::size_t page_message_bytes = 4096;    // of a message text in an answer to the page
    std::size_t page_operation_bytes = 16384; // of an operation's text in an answer to the page
    std::size_t answer_entries = 100;         // per answer to the page
    std::size_t answer_bytes = 256u << 10;    // of the texts in one answer (at least one entry)
    std::chrono::milliseconds nudge_interval{1000};    // a page that did not ask is nudged again after it
    std::chrono::milliseconds warning_interval{10000}; // between two warnings of dropped pushes
};

class KeptPushes {
public:
    // Keeps one received operation: its JSON text for the console (none when it could not be
    // written) and its cell message, if it carries one. Drops the oldest beyond the limits,
    // with a WARNING that names how many went before a page took them: at once the first time,
    // then at most once per warning interval and when the page asks. Returns whether the page should be nudged: not
    // while a nudge is outstanding, that is until the page asks or the nudge interval passed.
    bool keep(std::optional<std::string> operation, std::optional<KeptCellMessage> cell_message);

    // Forgets what is kept: the pushes of another cell follow. Numbers go on from where they were.
    void clear();

    // For the page: {"entries": [...], "last": n, "dropped": d, "more": bool}. The entries
    // after number `after`, oldest first, within one answer's limits: each {"seq",
    // "operation"?, "cell_message"?}, with a cut text followed by its whole length in
    // "operation_length" or the cell message's "message_length". `dropped` counts the pushes
    // after `after` that are no longer kept; `more` tells that further entries wait.
    Json since(std::uint64_t after);

    // One kept push with its texts as kept (whole up to the per-text limit), or null once it
    // is no longer kept.
    Json entry(std::uint64_t seq) const;

    KeptPushLimits limits() const;
    void set_limits(const KeptPushLimits& limits);

private:
    struct Entry {
        std::uint64_t seq = 0;
        std::optional<std::string> operation;
        std::size_t operation_length = 0;
        std::optional<KeptCellMessage> cell_message;
        std::size_t message_length = 0;
        std::size_t bytes = 0;
    };

    mutable std::mutex _mutex;
    KeptPushLimits _limits;
    std::deque<Entry> _entries;
    std::size_t _bytes = 0;
    std::uint64_t _last_seq = 0;
    std::uint64_t _cleared_at = 0;  // the last number before the latest clear
    std::uint64_t _taken_by_page = 0;  // the highest number a page asked for what follows
    std::uint64_t _dropped_unreported = 0;  // dropped before any page took them
    std::optional<std::chrono::steady_clock::time_point> _last_warning;
    std::optional<std::chrono::steady_clock::time_point> _nudged_at;

    // Under the lock: the dropped count to report now, if any (then logged without the lock).
    std::uint64_t _take_unreported(bool now_due);
    void _warn_dropped(std::uint64_t dropped, const KeptPushLimits& limits) const;
};

// A text cut to at most `bytes` bytes at a character boundary.
std::string cut_text(const std::string& text, std::size_t bytes);

}  // namespace brisklore
