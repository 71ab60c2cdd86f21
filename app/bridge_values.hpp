#pragma once
// Small pieces shared by the bridge operations of onboarding and settings: reading the page's
// arguments, writing its values into log lines, holding secrets of ours.

#include "app/webview/window.hpp"
#include "veltrane/json_text.hpp"

#include <openssl/crypto.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace brisklore {

// A secret text of ours (a mnemonic, a password), wiped when its holder lets go.
struct WipedText {
    std::string text;
    explicit WipedText(std::string t) : text(std::move(t)) {}
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
};

// A text argument of the page; anything else is an error of the call.
inline const std::string& text_argument(const veltrane::Json& value, const char* name) {
    if (!value.is_string()) throw std::invalid_argument(std::string(name) + " must be a text");
    return value.get_ref<const std::string&>();
}

// A value from the page as it may stand in a log line: control characters written as \xNN,
// so that no value can start a record of its own.
inline std::string log_safe(const std::string& text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

// The bridge's window, for loading a page; an error when there is none.
inline std::shared_ptr<Window> require_window(const std::shared_ptr<Window>& window) {
    if (!window) throw std::runtime_error("no window");
    return window;
}

}  // namespace brisklore
