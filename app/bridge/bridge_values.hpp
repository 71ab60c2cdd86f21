#pragma once
// Small pieces shared by the bridge operations of onboarding and settings: reading the page's
// arguments, writing its values into log lines, holding secrets of ours.

#include "app/webview/window.hpp"
#include "veltrane/json_text.hpp"
#include "veltrane/logging.hpp"

#include <openssl/crypto.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace brisklore {

using veltrane::log_value;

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

// The bridge's window, for loading a page; an error when there is none.
inline std::shared_ptr<Window> require_window(const std::shared_ptr<Window>& window) {
    if (!window) throw std::runtime_error("no window");
    return window;
}

}  // namespace brisklore
