#pragma once
// How the devnet reads what a client sends it, an HTTP request body or a WebSocket's first
// message: a JSON object, read under a nesting limit of its own before the library's reader.

#include "veltrane/json_text.hpp"

#include <string_view>

namespace veltrane::devnet {

// The deepest nesting the devnet takes; its requests nest a few levels.
inline constexpr int max_request_nesting = 64;

enum class RequestProblem { none, too_deep, not_json, not_object };

struct RequestObject {
    Json object;  // the object read; null unless problem is none
    RequestProblem problem = RequestProblem::none;
};

// Never throws for any text: a text that is not a JSON object within the limit comes back
// with the problem named.
RequestObject read_request_object(std::string_view text);

}  // namespace veltrane::devnet
