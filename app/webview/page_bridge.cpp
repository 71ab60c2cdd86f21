/*
 * Builds the two scripts of the page bridge and reads the messages they send back.
 * page_world_script defines `window.bridge`, whose calls leave as brisklore-bridge-call events.
 * bridge_world_script's listener forwards each call with one load's key from new_bridge_key and
 * answers with a brisklore-bridge-reply event. read_bridge_call accepts only messages that carry
 * that key, and with_content_security_policy prepares a page's text before it loads.
 */
#include "app/webview/page_bridge.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace brisklore {
namespace {

// The two DOM events between the page's world and the isolated one. Their `detail` is a JSON
// text: a text crosses between worlds as it is, where an object would not.
constexpr std::string_view page_world_template = R"JS((() => {
  'use strict';
  const pending = new Map();
  let last = 0;
  document.addEventListener('brisklore-bridge-reply', (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch (e) { return; }
    const waiter = pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    const failure = (kind, text) => ({ ok: false, error: { kind, text: String(text) } });
    if (!reply.ok) { waiter.resolve(failure('refused', reply.payload)); return; }
    let answer;
    try { answer = JSON.parse(reply.payload); } catch (e) { answer = null; }
    const isAnswer = answer !== null && typeof answer === 'object' && typeof answer.ok === 'boolean';
    waiter.resolve(isAnswer ? answer : failure('internal', 'the application answered in an unknown form'));
  });
  // Every call resolves to the answer envelope: {ok: true, value} or {ok: false, error: {kind,
  // text}} (with the operation's own answer as `value` where it has one); it never rejects.
  const call = (name, ...args) => new Promise((resolve) => {
    const id = ++last;
    let detail;
    try {
      detail = JSON.stringify({ id, name: String(name), args });
    } catch (e) {
      resolve({ ok: false, error: { kind: 'invalid', text: String(e && e.message !== undefined ? e.message : e) } });
      return;
    }
    pending.set(id, { resolve });
    document.dispatchEvent(new CustomEvent('brisklore-bridge-call', { detail }));
  });
  const bridge = {};
  for (const name of @NAMES@) bridge[name] = (...args) => call(name, ...args);
  bridge.call = call;
  Object.defineProperty(window, 'bridge', { value: Object.freeze(bridge), enumerable: true });
})();
)JS";

// `key` comes in as a JSON string literal and @HANDLER@ as a bare property name. A resolved
// handler promise replies with ok true and its result. A rejection replies with ok false and its
// message, which the page's half turns into a failure of kind 'refused'.
constexpr std::string_view bridge_world_template = R"JS((() => {
  'use strict';
  const key = @KEY@;
  const handler = window.webkit.messageHandlers.@HANDLER@;
  const answer = (id, ok, payload) => document.dispatchEvent(new CustomEvent(
      'brisklore-bridge-reply', { detail: JSON.stringify({ id, ok, payload }) }));
  document.addEventListener('brisklore-bridge-call', (event) => {
    let request;
    try { request = JSON.parse(event.detail); } catch (e) { return; }
    const id = request.id;
    const args = Array.isArray(request.args) ? request.args : [];
    handler.postMessage(JSON.stringify({ key, name: String(request.name), args })).then(
        (result) => answer(id, true, result),
        (error) => answer(id, false, String(error && error.message !== undefined ? error.message : error)));
  });
})();
)JS";

// Only the first occurrence is replaced; each template holds each of its markers once.
std::string replace_marker(std::string_view text, std::string_view marker, std::string_view value) {
    std::string out(text);
    const auto at = out.find(marker);
    out.replace(at, marker.size(), value);
    return out;
}

}  // namespace

// Each of the 16 bytes becomes two lowercase hex digits, high nibble first, so 0xa7 gives "a7" and
// the key is always 32 characters. A failing random source throws rather than giving a key.
std::string new_bridge_key() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("no secure random bytes for the bridge key");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (const auto b : bytes) {
        key += digits[b >> 4];
        key += digits[b & 0x0f];
    }
    return key;
}

BridgeCall read_bridge_call(std::string_view message, std::string_view key) {
    veltrane::Json json;
    // The arguments may hold a password or a phrase: the parsed copy is wiped on every way out.
    struct Wipe {
        veltrane::Json& value;
        ~Wipe() { veltrane::wipe_texts(value); }
    } wipe{json};
    try {
        json = veltrane::parse_json(message);
    } catch (const veltrane::JsonInputError&) {
        throw BridgeRefused("not a bridge message");
    }
    if (!json.is_object()) throw BridgeRefused("not a bridge message");
    const auto k = json.find("key");
    // The key is checked before the rest of the message's shape, so a message from another load is
    // refused as such even when its name or args are missing.
    if (k == json.end() || !k->is_string() || k->get_ref<const std::string&>() != key) {
        throw BridgeRefused("not from the page that was loaded");
    }
    const auto name = json.find("name");
    const auto args = json.find("args");
    if (name == json.end() || !name->is_string() || args == json.end() || !args->is_array()) {
        throw BridgeRefused("not a bridge message");
    }
    // The name and args are copied into the result before `wipe` runs, because locals are
    // destroyed only after the return value is made.
    return {name->get<std::string>(), *args};
}

std::string with_content_security_policy(std::string_view html) {
    // Text that is all whitespace puts the policy at its end. The doctype matches in any case. For
    // "  <!DOCTYPE html><p>", at is 2 and the '>' is at 16, so the meta element goes in at 17,
    // before "<p>".
    std::size_t at = html.find_first_not_of(" \t\r\n\f");
    if (at == std::string_view::npos) at = html.size();
    constexpr std::string_view doctype = "<!doctype";
    const auto head = html.substr(at, doctype.size());
    if (std::equal(head.begin(), head.end(), doctype.begin(), doctype.end(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
        const auto end = html.find('>', at);
        at = end == std::string_view::npos ? html.size() : end + 1;
    }
    std::string out;
    out.reserve(html.size() + 400);
    out.append(html.substr(0, at));
    out.append("<meta http-equiv=\"Content-Security-Policy\" content=\"");
    out.append(page_content_security_policy);
    out.append("\">");
    out.append(html.substr(at));
    return out;
}

// The names become a JSON array literal for the template's for-of; an empty list leaves only
// `call`.
std::string page_world_script(const std::vector<std::string>& operation_names) {
    return replace_marker(page_world_template, "@NAMES@", veltrane::to_json_text(veltrane::Json(operation_names)));
}

std::string bridge_world_script(std::string_view key) {
    return replace_marker(replace_marker(bridge_world_template, "@KEY@", veltrane::to_json_text(std::string(key))),
                          "@HANDLER@", bridge_handler_name);
}

}  // namespace brisklore
