#pragma once
// The one JSON writer of the wire, of files and of page callbacks.
//
// Members keep their own order (ordered_json), ", " separates members and items, ": "
// follows keys, every character outside printable ASCII is written as \uXXXX (UTF-16,
// surrogate pairs above U+FFFF), and floats take the shortest form that reads back, a
// whole float keeping its ".0". With an indent, items go on lines of their own and ","
// ends a line, as in the directory cache file.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrane {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects accepted from outside. The network's replies and
// operations nest a handful of levels; a few hundred leave room for any honest payload while
// keeping the recursion of copying and writing a parsed value far from the stack's end.
inline constexpr std::size_t max_json_depth = 256;

// Text that is not JSON, or nests too deeply. The parse error's own text quotes what it was
// reading; callers that parse secrets must not pass it on.
class JsonInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text that nests deeper than the limit it was read with: "JSON nested deeper than <limit>
// levels".
class JsonDepthError : public JsonInputError {
public:
    explicit JsonDepthError(std::size_t limit);
    std::size_t limit() const { return _limit; }

private:
    std::size_t _limit;
};

// Parses JSON from outside: checks the nesting depth before parsing, then parses. A reader with
// a tighter limit of its own passes it as `max_depth`; no limit goes beyond max_json_depth.
// Throws JsonDepthError for text nested deeper than max_json_depth (with that limit) or else
// deeper than `max_depth` (with `max_depth`), JsonInputError for text that is not JSON.
Json parse_json(std::string_view text, std::size_t max_depth = max_json_depth);

// Throws std::invalid_argument for a string that is not valid UTF-8.
std::string to_json_text(const Json& value, int indent = -1);

// The shortest decimal text of a double that reads back to it ("1.0", "0.1", "1e+16").
std::string float_text(double value);

// Reply members count as empty when they are null, false, 0, "", [] or {}.
bool counts_as_empty(const Json& value);

// A member tested for success must be the text "True"; the JSON value true does not count.
bool equals_true_text(const Json& value);

// Overwrites every text in the value (members' texts at any depth, not the member names)
// with zero bytes, for values that carried a secret such as a password.
void wipe_texts(Json& value);

}  // namespace veltrane
