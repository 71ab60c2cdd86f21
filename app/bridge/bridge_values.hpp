#pragma once
// The vocabulary of the bridge operations: reading the page's arguments, failing with an
// answer of the operation's own, writing its values into log lines, holding secrets of ours.

#include "app/webview/bridge_answer.hpp"
#include "app/webview/window.hpp"
#include "veltrane/json_text.hpp"
#include "veltrane/logging.hpp"

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brisklore {

using veltrane::Json;
using veltrane::log_value;

// A secret text of ours (a mnemonic, a password), wiped when its holder lets go.
struct WipedText {
    std::string text;
    explicit WipedText(std::string t) : text(std::move(t)) {}
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
};

// An operation's own copy of a secret argument, its texts wiped when the operation ends.
struct WipedArgument {
    Json& value;
    ~WipedArgument() { veltrane::wipe_texts(value); }
};

// Failures with an answer of the operation's own (see OperationFailed).

// The kind of the failure being handled, in a catch clause, as the page is told it.
inline std::string current_failure_kind() {
    try {
        throw;
    } catch (const std::exception& e) {
        return std::string(failure_kind_of(e));
    } catch (...) {
        return std::string(answer_kind::internal);
    }
}

// With {"status": status, "message": message}: onboarding's and verification's outcomes.
[[noreturn]] inline void fail_with_status(std::string_view kind, const char* status, const std::string& message) {
    throw OperationFailed(kind, message, Json{{"status", status}, {"message", message}});
}

// With {"success": false, "error": text}.
[[noreturn]] inline void fail_without_success(std::string_view kind, const std::string& text) {
    throw OperationFailed(kind, text, Json{{"success", false}, {"error", text}});
}

// Arguments.

// Positional argument `index` of a bridge call, or null when the page left it out.
inline Json bridge_argument(const Json& args, std::size_t index) {
    if (!args.is_array() || index >= args.size()) return nullptr;
    return args[index];
}

// A text argument of the page; anything else is an error of the call.
inline const std::string& text_argument(const Json& value, const char* name) {
    if (!value.is_string()) throw std::invalid_argument(std::string(name) + " must be a text");
    return value.get_ref<const std::string&>();
}

// A target cell as the library takes it: nothing (the cell itself) for null; a text, even an
// empty one, unchanged.
inline std::optional<std::string> target_argument(const Json& target_cell_id) {
    if (target_cell_id.is_null()) return std::nullopt;
    if (!target_cell_id.is_string()) throw std::invalid_argument("target_cell_id must be a text");
    return target_cell_id.get<std::string>();
}

// A push number: a whole number from 0 on; null counts as 0.
inline std::uint64_t push_number_argument(const Json& value, const char* name) {
    if (value.is_null()) return 0;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    throw std::invalid_argument(std::string(name) + " must be a whole number from 0 on");
}

// The bridge's window, for loading a page; an error when there is none.
inline std::shared_ptr<Window> require_window(const std::shared_ptr<Window>& window) {
    if (!window) throw std::runtime_error("no window");
    return window;
}

}  // namespace brisklore
