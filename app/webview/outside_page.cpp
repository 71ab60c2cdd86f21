#include "app/webview/outside_page.hpp"

#include "app/webview/page_bridge.hpp"

namespace brisklore {
namespace {

// Where the tokenizer ends a tag's name: the HTML whitespace (a CR reads as a line feed),
// a solidus or the end of the tag.
bool ends_tag_name(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool name_is(std::string_view name, std::string_view wanted) {
    if (name.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (ascii_lower(name[i]) != wanted[i]) return false;
    }
    return true;
}

// Text for a double-quoted attribute value.
void append_attribute_text(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
}

// Where a tag that starts before `at` ends: after its `>`, skipping quoted attribute values; the
// end of the text when it has none.
std::size_t tag_end(std::string_view html, std::size_t at) {
    while (at < html.size()) {
        const char c = html[at++];
        if (c == '>') return at;
        if (c != '=') continue;
        while (at < html.size() && ends_tag_name(html[at]) && html[at] != '/' && html[at] != '>') ++at;
        if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
            const auto close = html.find(html[at], at + 1);
            if (close == std::string_view::npos) return html.size();
            at = close + 1;
        }
    }
    return html.size();
}

}  // namespace

// Every `<` is looked at on its own, whatever the tokenizer's state would be there: a tag that
// the engine might see in a place where a careful reader sees script text or a comment is
// handled all the same. A removed tag leaves a blank, so that what stood before and after it
// cannot join into a new tag (`<<meta>link` gives `< link`, text). Should the end of a tag be
// read differently from the engine, what is left is text after a blank, not a tag: the name is
// always gone. Reading more tags than the engine does only ever blanks a harmless `<link` or
// `<meta` in a script's text.
std::string neutralise_outside_markup(std::string_view html, std::string_view nonce) {
    std::string out;
    out.reserve(html.size() + html.size() / 16);
    std::size_t at = 0;
    while (at < html.size()) {
        const char c = html[at];
        if (c != '<') {
            out += c;
            ++at;
            continue;
        }
        std::size_t name_at = at + 1;
        const bool end_tag = name_at < html.size() && html[name_at] == '/';
        if (end_tag) ++name_at;
        if (name_at >= html.size() || !is_ascii_letter(html[name_at])) {
            out += c;
            ++at;
            continue;
        }
        // The engine reads `<` as part of a name, but a tag removed further on could cut the name
        // there (`<link<meta>` would become `<link `), so the name is judged by what precedes it.
        std::size_t name_end = name_at;
        while (name_end < html.size() && !ends_tag_name(html[name_end]) && html[name_end] != '<') ++name_end;
        const std::string_view name = html.substr(name_at, name_end - name_at);
        if (name_is(name, "link") || name_is(name, "meta")) {
            out += ' ';
            at = tag_end(html, name_end);
        } else if (!end_tag && name_is(name, "script")) {
            out.append(html.substr(at, name_end - at));
            out += " nonce=";
            out.append(nonce);
            out += ' ';  // a solidus right after the name would otherwise join the nonce
            at = name_end;
        } else {
            out += c;
            ++at;
        }
    }
    return out;
}

std::string outside_document(std::string_view html) {
    const std::string nonce = new_bridge_key();  // 128 fresh random bits, like a load's key
    std::string out;
    out.reserve(html.size() + html.size() / 8 + 1024);
    out += "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" content=\"";
    out += page_content_security_policy;
    out += "\"><meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'nonce-";
    out += nonce;
    out += "'\"><style>html,body{margin:0;height:100%;overflow:hidden;background:#fff}"
           "iframe{display:block;border:0;width:100%;height:100%}</style></head><body>"
           "<iframe sandbox=\"allow-scripts\" referrerpolicy=\"no-referrer\" srcdoc=\"";
    append_attribute_text(out, neutralise_outside_markup(html, nonce));
    out += "\"></iframe></body></html>";
    return out;
}

}  // namespace brisklore
