#pragma once
// Outside HTML (an agent's page, a dashboard) as the window shows it: in a view of its own,
// inside a sandboxed frame, under a content policy of its own with a script nonce of its own.

#include <string>
#include <string_view>

namespace brisklore {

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

}  // namespace brisklore
