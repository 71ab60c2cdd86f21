/*
 * Encodes bytes as base64 text and decodes it back, in a standard and a URL-safe alphabet that
 * differ only in their last two characters. Encoding turns each three bytes into four six-bit
 * indices into the alphabet. Decoding builds a reverse table from the same alphabet, accepts only
 * text whose length is a multiple of four, and throws DecodeError otherwise.
 */
#include "veltrane/base64.hpp"

#include "veltrane/errors.hpp"

#include <array>

namespace veltrane {
namespace {

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Four characters per started group of three bytes: 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // A tail of one byte gives two characters and a tail of two bytes gives three. For example,
    // the single byte 'M' (77) gives indices 19 and 16, so "TQ", plus "==" when padding.
    if (rest == 1) {
        const unsigned v = at(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Padded text only: a length that is a multiple of four, "=" only at the end.
std::string decode(std::string_view text, std::string_view alphabet) {
    std::array<int, 256> value{};
    value.fill(-1);
    // Reverse table: each alphabet character maps to its index, and every other byte maps to -1.
    for (std::size_t k = 0; k < alphabet.size(); ++k) value[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);

    if (text.size() % 4 != 0) throw DecodeError("Incorrect padding: length is not a multiple of 4");
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    const std::size_t data_chars = text.size() - padding;
    if (padding > 0 && data_chars % 4 < 2) throw DecodeError("Incorrect padding");

    std::string out;
    out.reserve(data_chars * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (std::size_t k = 0; k < data_chars; ++k) {
        const int v = value[static_cast<unsigned char>(text[k])];
        if (v < 0) throw DecodeError("Invalid base64 character at position " + std::to_string(k));
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        // Each character adds six bits to the accumulator, and once eight bits are held the top
        // byte is emitted. For "TQ", 19 then 16 make 1232 over 12 bits, giving byte 77 ('M'), and
        // the 4 bits left over are dropped.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, standard_alphabet, true); }
std::string base64_decode(std::string_view text) { return decode(text, standard_alphabet); }
std::string base64url_encode_unpadded(std::string_view bytes) { return encode(bytes, url_alphabet, false); }
std::string base64url_decode(std::string_view text) { return decode(text, url_alphabet); }

}  // namespace veltrane
