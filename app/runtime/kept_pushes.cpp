/*
 * Holds a bounded queue of pushed operations and cell messages, each numbered by a rising
 * sequence, for the page to fetch. keep() appends an entry and evicts the oldest ones past the
 * entry and byte limits. since() hands the page a capped batch of entries after a given sequence
 * and counts those lost in between. entry() gives one entry in full. One mutex guards all state.
 * Warnings about dropped entries are rate-limited and written after the lock is released.
 */
#include "app/runtime/kept_pushes.hpp"

#include "app/app_log.hpp"

#include <algorithm>

namespace brisklore {
namespace {

// Cuts `text` to the kept length; its whole length goes to `length`.
std::string kept_text(std::string text, std::size_t limit, std::size_t& length) {
    // `length` gets the length before cutting, so the page can tell that the text was shortened.
    length = text.size();
    if (text.size() > limit) text = cut_text(text, limit);
    return text;
}

// The authenticated sender for the page: null when the network did not say.
Json sender_json(const KeptCellMessage& m) {
    return m.sender ? Json(*m.sender) : Json(nullptr);
}

}  // namespace

std::string cut_text(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    // Back to the first byte of the character that the limit splits.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::uint64_t KeptPushes::_take_unreported(bool now_due) {
    const auto now = std::chrono::steady_clock::now();
    if (_dropped_unreported == 0) return 0;
    // Unless the page has just asked (now_due), a warning is given at most once per
    // warning_interval. The count keeps growing until then.
    if (!now_due && _last_warning && now - *_last_warning < _limits.warning_interval) return 0;
    _last_warning = now;
    return std::exchange(_dropped_unreported, 0);
}

void KeptPushes::_warn_dropped(std::uint64_t dropped, const KeptPushLimits& limits) const {
    if (dropped == 0) return;
    app_log().warn("Dropped {} older kept messages: the newest {} and at most {} bytes are kept", dropped,
                   limits.entries, limits.bytes);
}

bool KeptPushes::keep(std::optional<std::string> operation, std::optional<KeptCellMessage> cell_message) {
    std::uint64_t dropped_now = 0;
    bool nudge = false;
    KeptPushLimits limits;
    {
        std::lock_guard lock(_mutex);
        Entry entry;
        entry.seq = ++_last_seq;
        if (operation) {
            entry.operation = kept_text(std::move(*operation), _limits.text_bytes, entry.operation_length);
            entry.bytes += entry.operation->size();
        }
        if (cell_message) {
            cell_message->message = kept_text(std::move(cell_message->message), _limits.text_bytes, entry.message_length);
            // Only the text fields count toward the byte limit; the id and the fixed overhead per
            // entry do not.
            entry.bytes += cell_message->message.size() + cell_message->from_cell_id.size() +
                           cell_message->sender.value_or("").size() + cell_message->to_cell_id.size() +
                           cell_message->timestamp.size();
            entry.cell_message = std::move(cell_message);
        }
        _bytes += entry.bytes;
        _entries.push_back(std::move(entry));
        // The newest always stays: one entry is at most the per-text limits.
        while (_entries.size() > 1 && (_entries.size() > _limits.entries || _bytes > _limits.bytes)) {
            _bytes -= _entries.front().bytes;
            // One that a page has taken is not lost to the user: only the others are reported.
            if (_entries.front().seq > _taken_by_page) ++_dropped_unreported;
            _entries.pop_front();
        }
        dropped_now = _take_unreported(false);
        limits = _limits;
        const auto now = std::chrono::steady_clock::now();
        // A nudge is asked for at most once per nudge_interval. since() resets the timer, so the
        // first push after the page has asked nudges it at once.
        if (!_nudged_at || now - *_nudged_at >= _limits.nudge_interval) {
            _nudged_at = now;
            nudge = true;
        }
    }
    _warn_dropped(dropped_now, limits);
    return nudge;
}

void KeptPushes::clear() {
    std::lock_guard lock(_mutex);
    _entries.clear();
    _bytes = 0;
    // Recording the sequence at clearing keeps since() from reporting the cleared entries as
    // dropped.
    _cleared_at = _last_seq;
    _dropped_unreported = 0;
}

Json KeptPushes::since(std::uint64_t after) {
    std::unique_lock lock(_mutex);
    _nudged_at.reset();  // the page asks: the next push nudges it again
    // `after` is capped at _last_seq, so a page asking past the end cannot mark entries that are
    // not yet kept as taken.
    _taken_by_page = std::max(_taken_by_page, std::min(after, _last_seq));
    const std::uint64_t from = std::max(after, _cleared_at);
    const std::uint64_t oldest = _entries.empty() ? _last_seq + 1 : _entries.front().seq;
    Json answer = Json::object();
    Json entries = Json::array();
    std::size_t bytes = 0;
    bool more = false;
    for (const auto& e : _entries) {
        if (e.seq <= after) continue;
        // At least one entry is always sent, even over answer_bytes. An entry starts only while
        // the bytes sent so far are below the limit, so the last one may go over it.
        if (entries.size() >= _limits.answer_entries || (!entries.empty() && bytes >= _limits.answer_bytes)) {
            more = true;
            break;
        }
        Json item{{"seq", e.seq}};
        if (e.operation) {
            item["operation"] = cut_text(*e.operation, _limits.page_operation_bytes);
            bytes += item["operation"].get_ref<const std::string&>().size();
            // operation_length is sent only when the page's text is shorter than the original,
            // whether it was cut at keep or here.
            if (e.operation_length > item["operation"].get_ref<const std::string&>().size()) {
                item["operation_length"] = e.operation_length;
            }
        }
        if (e.cell_message) {
            const KeptCellMessage& m = *e.cell_message;
            Json message{{"from_cell_id", m.from_cell_id}, {"sender", sender_json(m)}, {"to_cell_id", m.to_cell_id},
                         {"message", cut_text(m.message, _limits.page_message_bytes)}, {"timestamp", m.timestamp},
                         {"id", m.id}};
            const std::size_t shown = message["message"].get_ref<const std::string&>().size();
            bytes += shown + m.from_cell_id.size() + m.to_cell_id.size() + m.timestamp.size();
            if (e.message_length > shown) message["message_length"] = e.message_length;
            item["cell_message"] = std::move(message);
        }
        entries.push_back(std::move(item));
    }
    answer["entries"] = std::move(entries);
    answer["last"] = _last_seq;
    // Entries numbered between `from` and the oldest kept one were dropped. With after = 3 and the
    // oldest kept at 7, seqs 4 to 6 give dropped = 3.
    answer["dropped"] = oldest > from + 1 ? oldest - from - 1 : 0;
    answer["more"] = more;
    const std::uint64_t dropped_now = _take_unreported(true);
    const KeptPushLimits limits = _limits;
    lock.unlock();
    _warn_dropped(dropped_now, limits);
    return answer;
}

Json KeptPushes::entry(std::uint64_t seq) const {
    std::lock_guard lock(_mutex);
    const auto found = std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.seq == seq; });
    // A sequence that was dropped, cleared or never given yields JSON null.
    if (found == _entries.end()) return nullptr;
    Json item{{"seq", seq}};
    if (found->operation) {
        item["operation"] = *found->operation;
        item["operation_length"] = found->operation_length;
    }
    if (found->cell_message) {
        const KeptCellMessage& m = *found->cell_message;
        item["cell_message"] = Json{{"from_cell_id", m.from_cell_id}, {"sender", sender_json(m)}, {"to_cell_id", m.to_cell_id},
                                    {"message", m.message},           {"timestamp", m.timestamp},
                                    {"id", m.id},                     {"message_length", found->message_length}};
    }
    return item;
}

KeptPushLimits KeptPushes::limits() const {
    std::lock_guard lock(_mutex);
    return _limits;
}

void KeptPushes::set_limits(const KeptPushLimits& limits) {
    std::lock_guard lock(_mutex);
    // The new limits are applied from the next keep() or since(); entries already kept are not
    // trimmed here.
    _limits = limits;
}

}  // namespace brisklore
