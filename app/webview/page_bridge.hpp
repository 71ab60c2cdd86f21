#pragma once
// The page bridge's two halves inside the page and the message that passes between them and
// us. docs/agents.md describes the page's side for page authors.
//
// The page's own scripts see `window.bridge`, defined in their world before they run. Its
// calls travel as DOM events on the top frame's document to a script in an isolated world of
// the top frame, which alone can post to our message handler, and which signs each message
// with the key of the load that injected it; a message whose key is not the current load's is
// refused.
//
// Who can call the bridge therefore is whoever can dispatch an event on the top frame's
// document: every script of the page's origin. Besides the page itself, that is any frame
// same-origin with it, an iframe without `sandbox` or with `sandbox="allow-same-origin ..."`:
// such a frame reaches `parent.bridge` and `parent.document` as the page does. A frame
// sandboxed without allow-same-origin has an origin of its own: it has no `bridge`, cannot
// touch the page's document, and its own document's events reach no bridge script.

#include "veltrane/json_text.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brisklore {

inline constexpr const char* bridge_world_name = "brisklore-bridge";
inline constexpr const char* bridge_handler_name = "bridge";

// A message that does not come from the bridge script of the page we loaded.
class BridgeRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct BridgeCall {
    std::string name;
    veltrane::Json args;  // an array
};

// A fresh key for one load: 128 random bits as hex.
std::string new_bridge_key();

// Reads a message of the isolated script: {"key": ..., "name": ..., "args": [...]}.
// Throws BridgeRefused for anything else, or for a key other than `key`.
BridgeCall read_bridge_call(std::string_view message, std::string_view key);

// The script of the page's own world: `window.bridge` with one method per operation and
// `call(name, ...args)`, each giving a Promise of the answer envelope (bridge_answer.hpp); it never
// rejects: a call the window refuses resolves to a failure of kind "refused".
std::string page_world_script(const std::vector<std::string>& operation_names);

// The script of the isolated world, for one load.
std::string bridge_world_script(std::string_view key);

// The policy every page loads under, whatever policy the page adds of its own: inline scripts
// and styles, data and blob resources, inline frames (about:srcdoc), and no remote script,
// resource, frame or connection of any kind. A page narrows it with a policy of its own, such
// as a script nonce: a resource must pass every policy of the page.
inline constexpr const char* page_content_security_policy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data: blob:; font-src data:; media-src data: blob:; frame-src about:; child-src about:; "
    "connect-src 'none'; object-src 'none'; form-action 'none'; base-uri 'none'";

// The page with page_content_security_policy as the first element of its head: right after
// the doctype, if there is one, so that the page keeps its mode. The policy is put in the
// page rather than set for the web view, because the engine ignores every policy of a page
// once one is set for the view, and with it the page's own script nonce.
std::string with_content_security_policy(std::string_view html);

}  // namespace brisklore
