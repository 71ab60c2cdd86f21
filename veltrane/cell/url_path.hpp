#pragma once
// Identifiers placed in a URL path.

#include <string>
#include <string_view>

namespace veltrane {

// The identifier as exactly one path segment. What a path segment may hold as it is stays
// unchanged: letters, digits, "-", ".", "_", "~", ":", "@" and "!$&'()*+,;=", so that cell
// identifiers of the form "name::cell" go out as they are. Every other byte is
// percent-encoded ("/", "?", "#", "%", blanks, controls, non-ASCII), and a segment of dots
// alone is encoded too, so that an identifier from outside can neither leave its place in
// the path nor change the URL's meaning.
inline std::string path_segment(std::string_view id) {
    constexpr char hex[] = "0123456789ABCDEF";
    const bool only_dots = !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    out.reserve(id.size());
    for (const char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots) || c == ':' ||
                                c == '@' || std::string_view("!$&'()*+,;=").find(ch) != std::string_view::npos;
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

}  // namespace veltrane
