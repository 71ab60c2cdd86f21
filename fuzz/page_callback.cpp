// The escaping of page-callback arguments: whatever text comes in, the literal is one
// single-quoted script string that ends where it should and reads back to the text.

#include "app/webview/page_callback.hpp"
#include "fuzz/fuzz_support.hpp"
#include "veltrane/utf8.hpp"

#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = veltrane::fuzzing::text_of(data, size);
    std::string literal;
    try {
        literal = brisklore::script_text_literal(text);
    } catch (const std::invalid_argument&) {
        if (veltrane::utf8::first_invalid(text) == std::string::npos) std::abort();
        return 0;
    }
    // Read the literal back as a script engine would: it must open and close with a quote,
    // hold no bare quote, line break or unfinished escape, and decode to the text.
    if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') std::abort();
    std::string decoded;
    for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
        const char c = literal[i];
        if (c == '\'' || c == '\n' || c == '\r') std::abort();
        if (c != '\\') {
            decoded += c;
            continue;
        }
        if (++i + 1 >= literal.size()) std::abort();  // an escape of the closing quote
        switch (literal[i]) {
            case '\\': decoded += '\\'; break;
            case '\'': decoded += '\''; break;
            case 'n': decoded += '\n'; break;
            case 'r': decoded += '\r'; break;
            default: decoded += literal[i]; break;  // other escapes stand for the character itself
        }
    }
    if (decoded != text) std::abort();
    (void)brisklore::guarded_call("onConsoleSyncReceived", {literal});
    return 0;
}
