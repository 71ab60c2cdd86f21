#include "app/webview/outside_page.hpp"

#include "app/webview/page_bridge.hpp"

namespace brisklore {
namespace {

// Where the tokenizer ends a tag's name: the HTML whitespace (a CR reads as a line feed),
// a solidus or the end of the tag.
bool ends_tag_name(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool name_is(std::string_view name, std::string_view wanted) {
    if (name.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (ascii_lower(name[i]) != wanted[i]) return false;
    }
    return true;
}

// Text for a double-quoted attribute value.
void append_attribute_text(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
}

// Where a tag that starts before `at` ends: after its `>`, skipping quoted attribute values; the
// end of the text when it has none.
std::size_t tag_end(std::string_view html, std::size_t at) {
    while (at < html.size()) {
        const char c = html[at++];
        if (c == '>') return at;
        if (c != '=') continue;
        while (at < html.size() && ends_tag_name(html[at]) && html[at] != '/' && html[at] != '>') ++at;
        if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
            const auto close = html.find(html[at], at + 1);
            if (close == std::string_view::npos) return html.size();
            at = close + 1;
        }
    }
    return html.size();
}

}  // namespace

// Every `<` is looked at on its own, whatever the tokenizer's state would be there: a tag that
// the engine might see in a place where a careful reader sees script text or a comment is
// handled all the same. A removed tag leaves a blank, so that what stood before and after it
// cannot join into a new tag (`<<meta>link` gives `< link`, text). Should the end of a tag be
// read differently from the engine, what is left is text after a blank, not a tag: the name is
// always gone. Reading more tags than the engine does only ever blanks a harmless `<link` or
// `<meta` in a script's text.
std::string neutralise_outside_markup(std::string_view html, std::string_view nonce) {
    std::string out;
    out.reserve(html.size() + html.size() / 16);
    std::size_t at = 0;
    while (at < html.size()) {
        const char c = html[at];
        if (c != '<') {
            out += c;
            ++at;
            continue;
        }
        std::size_t name_at = at + 1;
        const bool end_tag = name_at < html.size() && html[name_at] == '/';
        if (end_tag) ++name_at;
        if (name_at >= html.size() || !is_ascii_letter(html[name_at])) {
            out += c;
            ++at;
            continue;
        }
        // The engine reads `<` as part of a name, but a tag removed further on could cut the name
        // there (`<link<meta>` would become `<link `), so the name is judged by what precedes it.
        std::size_t name_end = name_at;
        while (name_end < html.size() && !ends_tag_name(html[name_end]) && html[name_end] != '<') ++name_end;
        const std::string_view name = html.substr(name_at, name_end - name_at);
        if (name_is(name, "link") || name_is(name, "meta")) {
            out += ' ';
            at = tag_end(html, name_end);
        } else if (!end_tag && name_is(name, "script")) {
            out.append(html.substr(at, name_end - at));
            out += " nonce=";
            out.append(nonce);
            out += ' ';  // a solidus right after the name would otherwise join the nonce
            at = name_end;
        } else {
            out += c;
            ++at;
        }
    }
    return out;
}

namespace {

// The payload check (agent_payload_check_script) before the limits are filled in. The depth is
// counted outside texts, and no further than one level past the limit.
constexpr std::string_view payload_check_template = R"JS((text) => {
    if (new TextEncoder().encode(text).length > @MAX_BYTES@) return 'The payload is larger than @MAX_BYTES@ bytes as JSON.';
    let depth = 0, deepest = 0, inText = false, escaped = false;
    for (let i = 0; i < text.length && deepest <= @MAX_DEPTH@; ++i) {
      const c = text[i];
      if (inText) { if (escaped) escaped = false; else if (c === '\\') escaped = true; else if (c === '"') inText = false; }
      else if (c === '"') inText = true;
      else if (c === '[' || c === '{') deepest = Math.max(deepest, ++depth);
      else if (c === ']' || c === '}') --depth;
    }
    return deepest > @MAX_DEPTH@ ? 'The payload nests deeper than @MAX_DEPTH@ levels.' : null;
  })JS";

// The relay, in an isolated world of the outside document from its start (the frame is looked
// up when a message comes, once the document has it). It takes messages only from the frame
// the document holds (not from frames inside that frame, nor from anything else), checks each
// request and passes it on with the key; refusals and the page's answers go back to that frame
// alone. An opaque origin (a frame sandboxed without allow-same-origin) can only be posted to
// with the target origin "*": the frame is named by its window, which no other frame can be.
constexpr std::string_view relay_script = R"JS(
(() => {
  'use strict';
  const frameWindow = () => {
    const frame = document.getElementById('agent-frame');
    return frame ? frame.contentWindow : null;
  };
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers ? handlers.@HANDLER@ : null;
  let waiting = null;
  const answer = (message) => {
    const target = frameWindow();
    if (target) target.postMessage(Object.assign({ channel: 'agent-answer' }, message), '*');
  };
  const refuse = (id, reason, error) => answer({ id, status: 'refused', reason, error });
  const validId = (id) => (typeof id === 'string' && id.length > 0 && id.length <= 64) || Number.isSafeInteger(id);
  const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const payloadRefusal = @PAYLOAD_CHECK@;
  window.addEventListener('message', (event) => {
    const source = frameWindow();
    if (!source || event.source !== source) return;
    const m = event.data;
    if (!isRecord(m) || m.channel !== 'agent-request') return;
    const id = validId(m.id) ? m.id : null;
    if (id === null) return refuse(null, 'id', 'A request needs an id: a text of 1 to 64 characters, or a whole number.');
    if (waiting !== null) return refuse(id, 'busy', 'Another request of this page is waiting.');
    if (m.kind !== 'transaction' && m.kind !== 'stream') return refuse(id, 'kind', 'The kind must be "transaction" or "stream".');
    if (m.target !== undefined && typeof m.target !== 'string') return refuse(id, 'target', 'The target must be this agent\'s cell id.');
    if (!isRecord(m.payload)) return refuse(id, 'payload', 'The payload must be a JSON object.');
    let text;
    try { text = JSON.stringify(m.payload); } catch (e) { text = null; }
    if (typeof text !== 'string') return refuse(id, 'payload', 'The payload must be a JSON object.');
    const refusal = payloadRefusal(text);
    if (refusal !== null) return refuse(id, 'payload', refusal);
    if (!handler) return refuse(id, 'closed', 'The channel is not available.');
    waiting = id;
    handler.postMessage(JSON.stringify({ key: '@KEY@', id, kind: m.kind, target: m.target === undefined ? null : m.target, payload: text }));
  });
  // The page's answer to the request that waits; any other is dropped.
  window.agentChannelAnswer = (text) => {
    let a;
    try { a = JSON.parse(text); } catch (e) { return; }
    if (!isRecord(a) || waiting === null || a.id !== waiting) return;
    waiting = null;
    answer(a);
  };
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

const std::string& agent_payload_check_script() {
    static const std::string script = [] {
        std::string text(payload_check_template);
        replace_all(text, "@MAX_BYTES@", std::to_string(agent_payload_max_bytes));
        replace_all(text, "@MAX_DEPTH@", std::to_string(agent_payload_max_depth));
        return text;
    }();
    return script;
}

std::string agent_relay_script(std::string_view channel_key) {
    std::string relay(relay_script);
    replace_all(relay, "@HANDLER@", agent_channel_handler_name);
    replace_all(relay, "@PAYLOAD_CHECK@", agent_payload_check_script());
    replace_all(relay, "@KEY@", channel_key);
    return relay;
}

std::string outside_document(std::string_view html) {
    const std::string nonce = new_bridge_key();  // 128 fresh random bits, like a load's key
    std::string out;
    out.reserve(html.size() + html.size() / 8 + 1024);
    out += "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" content=\"";
    out += page_content_security_policy;
    out += "\"><meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'nonce-";
    out += nonce;
    out += "'\"><style>html,body{margin:0;height:100%;overflow:hidden;background:#fff}"
           "iframe{display:block;border:0;width:100%;height:100%}</style></head><body>"
           "<iframe id=\"agent-frame\" sandbox=\"allow-scripts\" referrerpolicy=\"no-referrer\" srcdoc=\"";
    append_attribute_text(out, neutralise_outside_markup(html, nonce));
    out += "\"></iframe></body></html>";
    return out;
}

}  // namespace brisklore
