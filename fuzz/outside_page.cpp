// Outside HTML made safe for its frame: whatever comes in, no `<` of the result opens a link or
// meta tag, and every script start tag carries the frame's nonce first.

#include "app/webview/outside_page.hpp"
#include "fuzz/fuzz_support.hpp"

#include <cstdlib>
#include <string_view>

namespace {

bool ends_name(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>'; }

bool same_name(std::string_view name, std::string_view wanted) {
    if (name.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != wanted[i]) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::string_view nonce = "0123456789abcdef";
    const std::string out = brisklore::neutralise_outside_markup(veltrane::fuzzing::text_of(data, size), nonce);
    const std::string_view text = out;
    for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        std::size_t name_at = at + 1;
        const bool end_tag = name_at < text.size() && text[name_at] == '/';
        if (end_tag) ++name_at;
        std::size_t name_end = name_at;
        while (name_end < text.size() && !ends_name(text[name_end])) ++name_end;
        const std::string_view name = text.substr(name_at, name_end - name_at);
        if (same_name(name, "link") || same_name(name, "meta")) std::abort();
        if (!end_tag && same_name(name, "script") && text.substr(name_end, 8 + nonce.size()) != " nonce=0123456789abcdef ") {
            std::abort();
        }
    }
    (void)brisklore::outside_document(veltrane::fuzzing::text_of(data, size));
    return 0;
}
