#pragma once
// The page bridge's two halves inside the page and the message that passes between them and
// us. templates/BRIDGE.md describes the page's side for page authors.
//
// The page's own scripts see `window.bridge`, defined in their world before they run. Its
// calls travel as DOM events to a script in an isolated world of the top frame, which alone
// can post to our message handler, and which signs each message with the key of the load that
// injected it. A frame inside the page has no path to that world, and a message whose key is
// not the current load's is refused.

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
// `call(name, ...args)`, each giving a Promise of the result.
std::string page_world_script(const std::vector<std::string>& operation_names);

// The script of the isolated world, for one load.
std::string bridge_world_script(std::string_view key);

// The policy every page loads under: inline scripts and styles, data and blob resources, no
// remote script, resource or connection of any kind.
inline constexpr const char* page_content_security_policy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data: blob:; font-src data:; media-src data: blob:; frame-src 'none'; "
    "connect-src 'none'; object-src 'none'; form-action 'none'; base-uri 'none'";

}  // namespace brisklore
