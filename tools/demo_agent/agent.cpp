/*
 * Serves a demo agent: answer dispatches each incoming transaction by its type field to an HTML
 * page, an echo, the current time or a per-sender note store. The page built by index_page drives
 * those same transactions from a browser frame, posting requests to its parent and matching
 * answers by id. NoteStore keeps every sender's notes in one JSON object keyed by sender, loads it
 * from a file at construction and rewrites the whole file after each change. Limits on key and
 * value size, notes per sender and number of senders bound that object.
 */
#include "tools/demo_agent/agent.hpp"

#include "veltrane/credential_files.hpp"

#include <ctime>
#include <fstream>
#include <sstream>

namespace veltrane::demo_agent {

namespace {

// Lengths are measured with std::string::size, that is in bytes.
constexpr std::size_t max_key_length = 64;
constexpr std::size_t max_value_length = 1024;
// Together with max_senders this bounds the store at 50 × 1000 = 50000 notes, each with a key of
// at most 64 bytes and a value of at most 1024.
constexpr std::size_t max_notes_per_sender = 50;
constexpr std::size_t max_senders = 1000;

// Replaces the five characters special in HTML text and attribute values, so an agent name such as
// a<b enters the page as a&lt;b.
std::string escape_html(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The shape of every refusal the note store and dispatcher return to a sender.
Json error(const std::string& text) { return Json{{"error", text}}; }

}  // namespace

// Only the two interpolated values vary and both are escaped; the input maxlength attributes
// mirror the store's limits, which handle checks again.
std::string index_page(const std::string& agent_name, const std::string& cell_id) {
    const std::string name = escape_html(agent_name);
    const std::string id = escape_html(cell_id);
    return R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>)" + name + R"(</title>
<style>
body{font-family:system-ui,sans-serif;margin:0;padding:24px;background:#f6f7f9;color:#1d2330}
h1{font-size:20px;margin:0 0 4px}
p.id{margin:0 0 20px;color:#5b6475;font-size:12px;word-break:break-all}
section{background:#fff;border:1px solid #dde1e8;border-radius:8px;padding:12px 16px;margin-bottom:12px}
h2{font-size:15px;margin:0 0 6px}
p{margin:0 0 8px}
code{background:#eef1f5;border-radius:4px;padding:2px 6px;font-size:12px}
.row{display:flex;gap:8px;flex-wrap:wrap;align-items:end}
label{display:flex;flex-direction:column;gap:2px;font-size:12px;color:#5b6475}
input{font:inherit;font-size:13px;padding:4px 8px;border:1px solid #c9cfd9;border-radius:6px;color:#1d2330}
button{font:inherit;font-size:13px;padding:4px 12px;border:1px solid #2a5bd7;border-radius:6px;background:#2a5bd7;color:#fff;cursor:pointer}
button.quiet{background:#fff;color:#2a5bd7}
pre{margin:8px 0 0;padding:6px 8px;background:#eef1f5;border-radius:6px;font-size:12px;white-space:pre-wrap;overflow-wrap:anywhere}
pre:empty{display:none}
details summary{cursor:pointer;color:#2a5bd7}
</style></head><body>
<h1>)" + name + R"(</h1>
<p class="id">Cell )" + id + R"(</p>
<section><h2>Echo</h2><p>Sends back what you sent.</p>
<div class="row"><label>Text <input id="echo-text" value="hello" maxlength="200"></label>
<button type="button" id="echo-send" data-enter="echo-text">Send</button></div><pre id="echo-answer" aria-live="polite"></pre></section>
<section><h2>Time</h2><p>The agent's clock.</p>
<div class="row"><button type="button" id="time-send">Ask the time</button></div><pre id="time-answer" aria-live="polite"></pre></section>
<section><h2>Notes</h2><p>A small note store of your own: only your cell reads its notes.</p>
<div class="row"><label>Key <input id="note-key" value="todo" maxlength="64"></label>
<label>Value <input id="note-value" value="buy milk" maxlength="1024"></label>
<button type="button" id="note-set" data-enter="note-value">Save</button>
<button type="button" class="quiet" id="note-get">Read</button>
<button type="button" class="quiet" id="note-list">List keys</button>
<button type="button" class="quiet" id="note-delete">Delete</button></div><pre id="note-answer" aria-live="polite"></pre>
<details><summary>The transactions behind these forms</summary>
<p><code>{"type": "echo", "text": "hello"}</code> <code>{"type": "time"}</code></p>
<p><code>{"type": "note_set", "key": "todo", "value": "buy milk"}</code></p>
<p><code>{"type": "note_get", "key": "todo"}</code> <code>{"type": "note_list"}</code></p>
<p><code>{"type": "note_delete", "key": "todo"}</code></p>
</details></section>
<p>Each form asks the application to send a transaction to this agent's cell; you see the request and decide. Every answer is sealed for your cell.</p>
<script>
(() => {
  'use strict';
  // The application's agent channel: a request posted to the page that shows this one, and
  // the answer posted back, matched by its id.
  const waiting = new Map();
  let last = 0;
  const ask = (payload, out) => {
    const id = 'r' + (++last);
    waiting.set(id, out);
    out.textContent = 'Waiting for your decision…';
    parent.postMessage({ channel: 'agent-request', id, kind: 'transaction', payload }, '*');
  };
  window.addEventListener('message', (event) => {
    const a = event.data;
    if (event.source !== parent || !a || a.channel !== 'agent-answer' || !waiting.has(a.id)) return;
    const out = waiting.get(a.id);
    waiting.delete(a.id);
    if (a.status === 'sent') out.textContent = JSON.stringify(a.reply, null, 2);
    else out.textContent = (a.status === 'refused' ? 'Not sent: ' : 'Failed: ') + a.error;
  });
  const value = (id) => document.getElementById(id).value;
  const on = (id, payload, out) => document.getElementById(id).addEventListener('click', () => ask(payload(), document.getElementById(out)));
  on('echo-send', () => ({ type: 'echo', text: value('echo-text') }), 'echo-answer');
  on('time-send', () => ({ type: 'time' }), 'time-answer');
  on('note-set', () => ({ type: 'note_set', key: value('note-key'), value: value('note-value') }), 'note-answer');
  on('note-get', () => ({ type: 'note_get', key: value('note-key') }), 'note-answer');
  on('note-list', () => ({ type: 'note_list' }), 'note-answer');
  on('note-delete', () => ({ type: 'note_delete', key: value('note-key') }), 'note-answer');
  // A frame sandboxed to scripts submits no form: Enter in a field presses its button.
  for (const button of document.querySelectorAll('[data-enter]')) {
    document.getElementById(button.dataset.enter).addEventListener('keydown', (event) => {
      if (event.key === 'Enter') { event.preventDefault(); button.click(); }
    });
  }
})();
</script>
</body></html>
)";
}

// A file that cannot be opened returns at once, leaving _notes as its declaration initialises it.
NoteStore::NoteStore(std::filesystem::path file) : _file(std::move(file)) {
    std::ifstream in(_file);
    if (!in) return;
    std::ostringstream text;
    text << in.rdbuf();
    // A file that cannot be read starts an empty store, as a missing one does.
    try {
        Json loaded = parse_json(text.str());
        // Only a top-level object is taken; valid JSON of another kind is ignored just like a
        // parse error.
        if (loaded.is_object()) _notes = std::move(loaded);
    } catch (const JsonInputError&) {
    }
}

// Each save rewrites the whole store through write_file_atomically with owner-only access.
void NoteStore::_save() const { write_file_atomically(_file, to_json_text(_notes), FileAccess::owner_only); }

Json NoteStore::handle(const std::string& sender, const std::string& type, const Json& data) {
    // Works on a copy of the sender's notes and writes it back only on a change, so refused
    // requests leave _notes untouched.
    Json mine = _notes.contains(sender) ? _notes[sender] : Json::object();
    // Listing needs no key, so it is answered before the key checks; a sender with no notes gets
    // an empty array.
    if (type == "note_list") {
        Json keys = Json::array();
        for (const auto& [key, value] : mine.items()) keys.push_back(key);
        return Json{{"type", type}, {"keys", keys}};
    }
    if (!data.contains("key") || !data["key"].is_string()) return error("a text \"key\" is required");
    const std::string key = data["key"].get<std::string>();
    // A 64-byte key passes and a 65-byte one is refused, as is an empty key.
    if (key.empty() || key.size() > max_key_length) return error("key must have 1 to 64 characters");
    if (type == "note_get") {
        // A key that is not stored gives a JSON null value rather than an error.
        return Json{{"type", type}, {"key", key}, {"value", mine.contains(key) ? mine[key] : Json()}};
    }
    if (type == "note_delete") {
        const bool removed = mine.erase(key) > 0;
        if (removed) {
            // Removing a sender's last note removes the sender too, freeing a place under
            // max_senders.
            if (mine.empty()) _notes.erase(sender);
            else _notes[sender] = mine;
            // Saved only when something was removed; deleting an absent key writes nothing and
            // reports removed as false.
            _save();
        }
        return Json{{"type", type}, {"key", key}, {"removed", removed}};
    }
    // note_set
    if (!data.contains("value") || !data["value"].is_string()) return error("a text \"value\" is required");
    const std::string value = data["value"].get<std::string>();
    if (value.size() > max_value_length) return error("value is longer than 1024 characters");
    // Overwriting an existing key is allowed at the limit; only a 51st distinct key is refused.
    if (!mine.contains(key) && mine.size() >= max_notes_per_sender) return error("you have 50 notes already");
    // A new sender is refused once 1000 senders have notes, while existing senders can still
    // write.
    if (!_notes.contains(sender) && _notes.size() >= max_senders) return error("the note store is full");
    mine[key] = value;
    _notes[sender] = mine;
    _save();
    return Json{{"type", type}, {"key", key}, {"stored", true}};
}

Json answer(const Json& data, const std::string& sender, const std::string& agent_name, const std::string& cell_id,
            NoteStore& notes, std::int64_t now) {
    const std::string type = data.contains("type") && data["type"].is_string() ? data["type"].get<std::string>() : "";
    // Any type beginning with get_index_ is served the same page as get_index.
    if (type == "get_index" || type.rfind("get_index_", 0) == 0) return Json{{"html", index_page(agent_name, cell_id)}};
    if (type == "echo") {
        Json echo = data;
        // The echo is the whole request minus public_key, with its type field included.
        echo.erase("public_key");
        return Json{{"type", "echo"}, {"echo", echo}};
    }
    if (type == "time") {
        // now is converted as a POSIX time in seconds and broken into UTC fields; for example, 0
        // gives 1970-01-01T00:00:00Z.
        const std::time_t t = static_cast<std::time_t>(now);
        std::tm tm{};
        gmtime_r(&t, &tm);
        // 32 bytes hold the 20-character timestamp of a four-digit year plus its terminator.
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return Json{{"type", "time"}, {"unix", now}, {"utc", text}};
    }
    if (type == "note_set" || type == "note_get" || type == "note_list" || type == "note_delete") {
        // The sender argument, not anything in data, selects whose notes are read or changed.
        return notes.handle(sender, type, data);
    }
    // Any other type, including a missing or non-string one read as empty, gets the list of
    // supported types.
    return Json{{"error", "unknown type"},
                {"types", {"get_index", "echo", "time", "note_set", "note_get", "note_list", "note_delete"}}};
}

}  // namespace veltrane::demo_agent
