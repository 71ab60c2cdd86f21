#pragma once
// Outside HTML (an agent's page, a dashboard) as the window shows it: in a view of its own,
// inside a sandboxed frame, under a content policy of its own with a script nonce of its own.

#include "app/webview/window.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace brisklore {

// The channel from an agent's page to the page that opened it: the agent's frame posts a
// request to its parent, the outside document, whose relay script checks it and hands it to
// the window with the outside view's key; the window passes it on to our page, which asks the
// user, sends it and answers through the window. docs/agents.md describes it for agent
// authors. The limits hold on every side: in the relay, in our page and in the application.
// The relay and the window's handler live in an isolated script world of the outside view's top
// frame: no script of the outside HTML (in its frame's own world) reaches the handler at all.
inline constexpr const char* agent_channel_handler_name = "agentChannel";
inline constexpr const char* agent_channel_world_name = "brisklore-agent-channel";
// What the window passes on at most: a request with its payload, or an answer with its reply.
inline constexpr std::size_t agent_request_max_bytes = 2 * agent_payload_max_bytes;
inline constexpr std::size_t agent_answer_max_bytes = 8 * 1024 * 1024;

// The outside HTML made safe for its frame: every <link and <meta tag (start or end, in any
// case, wherever it stands, in text, comments, script or attribute values alike) is replaced
// by a blank, so that no preconnect, prefetch, refresh or policy of its own survives; every
// <script start tag gets `nonce=<nonce>` as its first attribute, which wins over any nonce of
// its own. A script can still make such elements itself: the network session is what keeps
// them from reaching anything.
std::string neutralise_outside_markup(std::string_view html, std::string_view nonce);

// The document the outside view loads: a policy that allows no connection of any kind and
// only scripts with a fresh nonce, and a sandboxed frame (scripts only, an origin of its own)
// that holds the neutralised HTML and fills the view.
std::string outside_document(std::string_view html);

// The channel's relay, run in agent_channel_world_name of the outside document from its start:
// it alone holds `channel_key` and takes requests only from the document's frame. The window
// answers through its `agentChannelAnswer`, in the same world.
std::string agent_relay_script(std::string_view channel_key);

}  // namespace brisklore
