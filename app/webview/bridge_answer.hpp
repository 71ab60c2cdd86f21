#pragma once
// The one shape of every answer a page receives from a bridge call, the answer envelope:
//
//   {"ok": true,  "value": <the operation's answer>}
//   {"ok": false, "error": {"kind": <kind>, "text": <what went wrong, in words>}, "value": <answer>}
//
// A failure carries `value` only when its operation has an answer of its own for that case (a
// {status, message} or {success, error} object): the page may read either, and never has to
// tell a failure from an empty answer by the answer's shape.

#include "veltrane/json_text.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brisklore {

// What kind of failure a call met; the page words its way on by it.
namespace answer_kind {
inline constexpr std::string_view invalid = "invalid";      // the page's arguments are not what the operation takes
inline constexpr std::string_view failed = "failed";        // the operation ran and did not get through
inline constexpr std::string_view network = "network";      // the network could not be reached, or answered wrongly
inline constexpr std::string_view too_large = "too_large";  // an answer larger than we take
inline constexpr std::string_view timeout = "timeout";      // no answer within the call's time
inline constexpr std::string_view closed = "closed";        // the window or the application is closing
inline constexpr std::string_view busy = "busy";            // too many calls at once
inline constexpr std::string_view refused = "refused";      // no such operation, or not from our page
inline constexpr std::string_view internal = "internal";    // anything else
}  // namespace answer_kind

// A failure of an operation: the kind the page is told, its text, and the operation's own
// answer for it when it has one (null: none).
class OperationFailed : public std::runtime_error {
public:
    OperationFailed(std::string_view kind, const std::string& text, veltrane::Json value = nullptr)
        : std::runtime_error(text), _kind(kind), _value(std::move(value)) {}
    const std::string& kind() const { return _kind; }
    const veltrane::Json& value() const { return _value; }

private:
    std::string _kind;
    veltrane::Json _value;
};

inline veltrane::Json ok_answer(veltrane::Json value) {
    veltrane::Json out = veltrane::Json::object();
    out["ok"] = true;
    out["value"] = std::move(value);
    return out;
}

inline veltrane::Json failure_answer(std::string_view kind, std::string_view text, veltrane::Json value = nullptr) {
    veltrane::Json out = veltrane::Json::object();
    out["ok"] = false;
    out["error"] = veltrane::Json{{"kind", std::string(kind)}, {"text", std::string(text)}};
    if (!value.is_null()) out["value"] = std::move(value);
    return out;
}

// The kind of a failure: OperationFailed's own; the page's bad input (invalid_argument, a JSON
// text that does not read) `invalid`; the library's network error by what failed (a reply past
// the body limit `too_large`, a deadline `timeout`, else `network`); a missing cell or a key
// that does not open `failed`; a closed window `closed`; any other error `otherwise`.
std::string_view failure_kind_of(const std::exception& failure, std::string_view otherwise = answer_kind::internal);

// The envelope of a failure thrown by an operation, of the kind failure_kind_of gives.
veltrane::Json failure_answer_for(std::exception_ptr failure);

}  // namespace brisklore
