#pragma once
// The HTTPS session under NetworkClient: a pool of kept-alive TLS connections with
// per-endpoint and total limits, a DNS cache, and the request time-outs. The TLS and HTTP
// machinery stays in http_pool.cpp and http_exchange.cpp; this header is all the rest of the
// library sees.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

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

enum class Method { post, delete_ };

struct Reply {
    unsigned status = 0;
    std::string body;
};

// A failure of the HTTP client itself: a bad URL, name resolution, a refused, broken or
// timed-out connection, a TLS failure, a reply that is not HTTP.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Session {
public:
    // A session whose connections run on the executor.
    static std::shared_ptr<Session> create(boost::asio::any_io_executor executor, PoolSettings settings = {});

    virtual ~Session() = default;

    // Sends the body with the JSON content type to an https:// URL and reads the whole
    // reply, whatever its status. Throws TransportError; cancellation of the caller comes
    // out as system_error(operation_aborted).
    virtual boost::asio::awaitable<Reply> request(Method method, std::string url, std::string body) = 0;

    // Closes every connection, idle or busy, and fails the requests waiting for one.
    virtual void close() = 0;
    virtual bool closed() const = 0;

    // Connections open now: idle, busy and being opened.
    virtual std::size_t open_connections() const = 0;
};

}  // namespace veltrane::http
