/*
 * Parses .env text into a key-to-value map: it first checks that the whole text is valid UTF-8,
 * then walks it line by line and keeps only stripped KEY=value pairs.
 */
#include "veltrane/env_file.hpp"

#include "veltrane/utf8.hpp"

#include <stdexcept>

namespace veltrane {
namespace {

std::string strip(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(blanks);
    return std::string(s.substr(first, last - first + 1));
}

}  // namespace

std::map<std::string, std::string> parse_env_text(std::string_view text) {
    if (const auto bad = utf8::first_invalid(text); bad != std::string::npos) {
        throw std::runtime_error("invalid UTF-8 at byte " + std::to_string(bad));
    }
    std::map<std::string, std::string> settings;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // LF, CR LF and CR all end a line.
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = strip(text.substr(pos, end - pos));
        // Skips the line ending: two bytes for CR LF, one for a lone CR or LF; on the last line
        // pos becomes size + 1, which ends the loop.
        pos = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);

        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Only the first "=" splits, so "a = b=c" gives key "a" and value "b=c", while "=x" gives
        // the empty key.
        settings[strip(std::string_view(line).substr(0, eq))] = strip(std::string_view(line).substr(eq + 1));
    }
    return settings;
}

}  // namespace veltrane
