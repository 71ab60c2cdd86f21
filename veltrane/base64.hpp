#pragma once
// Both base64 forms of the wire. Byte strings are held in std::string.

#include <string>
#include <string_view>

namespace veltrane {

// Standard alphabet with "=" padding (signatures).
std::string base64_encode(std::string_view bytes);
// Throws DecodeError for text that is not padded standard base64.
std::string base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_") without "=" padding (envelope members, DNS challenge).
std::string base64url_encode_unpadded(std::string_view bytes);
// Strict: the URL-safe alphabet with correct "=" padding only. Throws DecodeError.
std::string base64url_decode(std::string_view text);

}  // namespace veltrane
