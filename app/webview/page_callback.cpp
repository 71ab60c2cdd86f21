/*
 * Turns text into single-quoted script literals, and wraps a function name and such literals into
 * a call that runs only if the page defines that function. push_page_callback hands the finished
 * text to the window.
 */
#include "app/webview/page_callback.hpp"

#include "veltrane/utf8.hpp"

#include <stdexcept>

namespace brisklore {
namespace {

// The first character must be an ASCII letter, `_` or `$`, and later ones may also be digits. An
// empty name fails, as does any other character, such as a dot.
bool is_script_name(std::string_view name) {
    const auto starts = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
    if (name.empty() || !starts(name.front())) return false;
    for (const char c : name) {
        if (!starts(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

}  // namespace

std::string script_text_literal(std::string_view text) {
    if (veltrane::utf8::first_invalid(text) != std::string_view::npos) {
        throw std::invalid_argument("text for the page is not valid UTF-8");
    }
    std::string out = "'";
    // Bytes pass one at a time, so it's followed by a line feed gives 'it\'s\n'.
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    out += '\'';
    return out;
}

std::string guarded_call(std::string_view function, const std::vector<std::string>& literals) {
    if (!is_script_name(function)) throw std::invalid_argument("not a script function name: " + std::string(function));
    std::string out = "if (typeof ";
    out += function;
    out += " === 'function') { ";
    out += function;
    out += '(';
    // The literals go in as they are, separated by commas: f with 'a' and 1 gives f('a', 1).
    for (std::size_t i = 0; i < literals.size(); ++i) {
        if (i > 0) out += ", ";
        out += literals[i];
    }
    out += "); }";
    return out;
}

void push_page_callback(Window& window, std::string_view function, const std::vector<std::string>& literals) {
    window.evaluate_script(guarded_call(function, literals));
}

}  // namespace brisklore
