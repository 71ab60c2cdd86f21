#pragma once
// The library's own error types. Each carries one message text.

#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrane {

class VeltraneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Declared for authentication failures; nothing raises it yet.
class AuthenticationError : public VeltraneError {
public:
    using VeltraneError::VeltraneError;
};

class EncryptionError : public VeltraneError {
public:
    using VeltraneError::VeltraneError;
};

class CellNotFoundError : public VeltraneError {
public:
    using VeltraneError::VeltraneError;
};

// What a request that failed ran into, for a caller that answers each case its own way.
enum class NetworkFailure {
    connection,       // no connection, or it broke: name lookup, refused, TLS, closed without a reply
    timed_out,        // a deadline passed: connecting, waiting for reply data, the whole request
    reply_too_large,  // the reply's body was over the size limit
    http_status,      // the server answered with an HTTP error status
    invalid_reply,    // the reply was not HTTP, or its body not JSON
    other,            // anything else: a URL that cannot be sent, a closed session
};

// The failure's name as it may go to a page: "connection", "timed_out", ...
constexpr std::string_view network_failure_name(NetworkFailure failure) {
    switch (failure) {
        case NetworkFailure::connection: return "connection";
        case NetworkFailure::timed_out: return "timed_out";
        case NetworkFailure::reply_too_large: return "reply_too_large";
        case NetworkFailure::http_status: return "http_status";
        case NetworkFailure::invalid_reply: return "invalid_reply";
        case NetworkFailure::other: break;
    }
    return "other";
}

class NetworkError : public VeltraneError {
public:
    explicit NetworkError(const std::string& text, NetworkFailure failure = NetworkFailure::other)
        : VeltraneError(text), _failure(failure) {}
    NetworkFailure failure() const noexcept { return _failure; }

private:
    NetworkFailure _failure;
};

// Text that is not valid base64 or base64url. Deliberately not an EncryptionError.
class DecodeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace veltrane
