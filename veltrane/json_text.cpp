/*
 * Writes Json values as text in one fixed layout and reads outside JSON text under a nesting
 * limit. to_json_text starts write_value at depth 0, which recurses through arrays and objects,
 * sends every string and member name through write_string and every float through float_text; an
 * indent of zero or more puts each item on a line of its own. parse_json first runs nesting_depth
 * over the raw text, so that text nested too deeply is refused before the library's recursive
 * parser sees it, and turns the library's parse errors into JsonInputError. The remaining
 * functions test reply members and overwrite string contents in place.
 */
#include "veltrane/json_text.hpp"

#include "veltrane/utf8.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace veltrane {
namespace {

void append_u16(std::string& out, unsigned unit) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    out += hex[(unit >> 12) & 0xF];
    out += hex[(unit >> 8) & 0xF];
    out += hex[(unit >> 4) & 0xF];
    out += hex[unit & 0xF];
}

void write_string(std::string& out, const std::string& s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        // next_code_point moves i past one code point; a failed decode makes the whole write throw
        // instead of emitting broken text.
        const auto decoded = utf8::next_code_point(s, i);
        if (!decoded) throw std::invalid_argument("invalid UTF-8 in JSON string");
        const char32_t cp = *decoded;
        switch (cp) {
            // Each continue moves on to the next code point, so the general cases below never
            // write the character a second time.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            append_u16(out, cp);
        } else {
            // Above the BMP the code point becomes a surrogate pair: U+1F600 gives v = 0xF600,
            // high unit 0xD800 + 0x3D = 0xD83D, low unit 0xDC00 + 0x200 = 0xDE00.
            const char32_t v = cp - 0x10000;
            append_u16(out, 0xD800 + (v >> 10));
            append_u16(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out += '"';
}

// Starts a new line indented by `indent` spaces per level; indent 2 at depth 3 gives six spaces.
void newline(std::string& out, int indent, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * depth, ' ');
}

void write_value(std::string& out, const Json& v, int indent, int depth) {
    // A negative indent selects the one-line layout.
    const bool pretty = indent >= 0;
    switch (v.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case Json::value_t::number_float: out += float_text(v.get<double>()); return;
        case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                // The one-line layout separates with ", "; the indented layout ends the line with
                // a bare "," and lets newline supply the break.
                if (!first) out += pretty ? "," : ", ";
                first = false;
                if (pretty) newline(out, indent, depth + 1);
                write_value(out, item, indent, depth + 1);
            }
            // The closing bracket goes on a line of its own at the parent's depth.
            if (pretty) newline(out, indent, depth);
            out += ']';
            return;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += pretty ? "," : ", ";
                first = false;
                if (pretty) newline(out, indent, depth + 1);
                // Member names pass through the same escaping as values, so a name with invalid
                // UTF-8 also throws.
                write_string(out, key);
                out += ": ";
                write_value(out, item, indent, depth + 1);
            }
            if (pretty) newline(out, indent, depth);
            out += '}';
            return;
        }
        // Binary and discarded values have no JSON text; they fall through to the throw below.
        case Json::value_t::binary:
        case Json::value_t::discarded: break;
    }
    throw std::invalid_argument("value cannot be written as JSON");
}

// The deepest nesting of arrays and objects in the text, counting brackets outside strings;
// stops counting past the limit.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
    // depth counts the brackets open at the current position, deepest the highest count reached.
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // A backslash skips the character after it, so an escaped quote does not end the
            // string.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            // Returning as soon as the limit is passed bounds the work on deep text; the value
            // returned is then limit + 1, not the true depth.
            if (deepest > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

// The limit is kept so that limit() reports which ceiling the text passed.
JsonDepthError::JsonDepthError(std::size_t limit)
    : JsonInputError("JSON nested deeper than " + std::to_string(limit) + " levels"), _limit(limit) {}

Json parse_json(std::string_view text, std::size_t max_depth) {
    // One count against the reader's own ceiling tells both which limit the text is past.
    const std::size_t depth = nesting_depth(text, max_json_depth);
    // The global ceiling is tested first, so a larger max_depth never loosens it: text of depth
    // 300 read with max_depth 1000 still fails with limit 256.
    if (depth > max_json_depth) throw JsonDepthError(max_json_depth);
    // With max_depth 10, text of depth 11 passes the first test and fails here with limit 10.
    if (depth > max_depth) throw JsonDepthError(max_depth);
    try {
        // Only the library's own exceptions are translated; the new error carries the library's
        // message text.
        return Json::parse(text);
    } catch (const Json::exception& e) {
        throw JsonInputError(e.what());
    }
}

std::string float_text(double value) {
    // These must be handled first: their to_chars text has no 'e', so the exponent parsing below
    // would fail.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";

    // Shortest round-trip digits, then laid out the way readers of our files expect:
    // positional notation for exponents from -4 to 15, scientific beyond.
    char buf[64];
    // Scientific format without a precision gives the shortest digits that read back to the same
    // double, such as "1e-01" for 0.1 and "1.2345e+02" for 123.45.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const auto e_pos = sci.find('e');
    std::string mantissa = sci.substr(0, e_pos);
    // stoi accepts the sign and the leading zeros of the exponent, so "-01" gives -1.
    const int exponent = std::stoi(sci.substr(e_pos + 1));

    std::string sign;
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    // digits holds the significant digits without the point: "1.2345" becomes "12345".
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }

    if (exponent >= -4 && exponent < 16) {
        std::string out;
        if (exponent < 0) {
            // Small values: 0.015 (digits "15", exponent -2) gives "0." plus one zero plus "15".
            out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exponent + 1) {
            // Whole values: 1e+02 (digits "1", exponent 2) is padded to "100" and given ".0".
            out = digits + std::string(static_cast<std::size_t>(exponent + 1 - digits.size()), '0') + ".0";
        } else {
            // Otherwise the point falls inside the digits: 1.2345e+02 gives "123" + "." + "45".
            out = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
        }
        return sign + out;
    }
    // Outside that range the text stays scientific with at least two exponent digits: 1e16 gives
    // "1e+16", 1.5e-7 gives "1.5e-07".
    std::string out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int abs_exp = exponent < 0 ? -exponent : exponent;
    out += exponent < 0 ? "e-" : "e+";
    if (abs_exp < 10) out += '0';
    out += std::to_string(abs_exp);
    return sign + out;
}

// The text is built in one local string, so an exception from write_value leaves the caller no
// partial result.
std::string to_json_text(const Json& value, int indent) {
    std::string out;
    write_value(out, value, indent, 0);
    return out;
}

bool counts_as_empty(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
        // -0.0 compares equal to 0.0, so it counts as empty as well.
        case Json::value_t::number_float: return value.get<double>() == 0.0;
        case Json::value_t::string: return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return value.empty();
        // Binary and discarded values reach the default and count as non-empty.
        default: return false;
    }
}

bool equals_true_text(const Json& value) {
    // The comparison is exact and case-sensitive: "true" or "TRUE" does not count.
    return value.is_string() && value.get_ref<const std::string&>() == "True";
}

// Recurses into arrays and objects alike; iterating an object visits its values only.
// OPENSSL_cleanse zeroes the bytes in place and leaves each string's length as it was.
void wipe_texts(Json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        OPENSSL_cleanse(text.data(), text.size());
    } else if (value.is_structured()) {
        for (auto& item : value) wipe_texts(item);
    }
}

}  // namespace veltrane
