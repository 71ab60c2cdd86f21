#pragma once
// UTF-8 decoding shared by the JSON writer and the text-file readers.

#include <cstddef>
#include <optional>
#include <string_view>

namespace veltrane::utf8 {

// Decodes the well-formed sequence at s[i] and advances i past it; nothing (i unchanged)
// for a malformed, overlong, truncated or surrogate sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);

// The offset of the first byte that does not start a well-formed sequence, or npos.
std::size_t first_invalid(std::string_view s);

}  // namespace veltrane::utf8
