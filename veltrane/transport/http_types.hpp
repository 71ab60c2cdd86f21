#pragma once
// The types that the HTTPS session and one exchange on it share: the pool's limits and
// time-outs, the method, the reply and the transport's failure.

#include "veltrane/errors.hpp"

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrane::http {

struct PoolSettings {
    std::size_t max_connections = 100;
    std::size_t max_connections_per_endpoint = 30;
    std::chrono::milliseconds dns_ttl{300'000};
    // Waiting for a free connection, TCP connect and TLS handshake together.
    std::chrono::milliseconds connect_timeout{10'000};
    // From the start of a request until its reply has been read whole.
    std::chrono::milliseconds total_timeout{30'000};
    // The longest pause between two pieces of reply data.
    std::chrono::milliseconds read_timeout{30'000};
};

// The methods of the network's API. (`delete` is a keyword, hence the underscore.)
enum class Method { post, delete_ };

// The method as it goes on the wire and into log lines.
constexpr std::string_view method_name(Method method) { return method == Method::post ? "POST" : "DELETE"; }

struct Reply {
    unsigned status = 0;
    std::string body;
};

// A failure of the HTTP client itself: a bad URL, name resolution, a refused, broken or
// timed-out connection, a TLS failure, a reply that is not HTTP or over the size limit.
class TransportError : public std::runtime_error {
public:
    explicit TransportError(const std::string& text, NetworkFailure failure = NetworkFailure::connection)
        : std::runtime_error(text), _failure(failure) {}
    NetworkFailure failure() const noexcept { return _failure; }

private:
    NetworkFailure _failure;
};

}  // namespace veltrane::http
