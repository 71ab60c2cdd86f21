/*
 * Turns a request body into a JSON object, rejecting it before parsing when brackets nest deeper
 * than max_request_nesting, then when parsing throws JsonInputError, then when the value is not an
 * object; each failure returns an empty Json with its RequestProblem.
 */
#include "tools/devnet/request_body.hpp"

#include <cstddef>
#include <utility>

namespace veltrane::devnet {
namespace {

// Whether the JSON text nests arrays and objects no deeper than the limit (strings skipped).
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The escaped character is skipped, so \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, "[[[" fails at the third bracket.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace

RequestObject read_request_object(std::string_view text) {
    if (!nesting_within(text, max_request_nesting)) return {Json(), RequestProblem::too_deep};
    Json value;
    try {
        value = parse_json(text);
    } catch (const JsonInputError&) {
        return {Json(), RequestProblem::not_json};
    }
    if (!value.is_object()) return {Json(), RequestProblem::not_object};
    return {std::move(value), RequestProblem::none};
}

}  // namespace veltrane::devnet
