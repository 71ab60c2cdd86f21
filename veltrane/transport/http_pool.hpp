#pragma once
// The HTTPS session under NetworkClient: a pool of kept-alive TLS connections with
// per-endpoint and total limits, a DNS cache, and the request time-outs. The TLS and HTTP
// machinery stays in http_pool.cpp and http_exchange.cpp; this header is all the rest of the
// library sees.

#include "veltrane/transport/http_types.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace veltrane::http {

class Session {
public:
    // A session whose connections run on the executor.
    static std::shared_ptr<Session> create(boost::asio::any_io_executor executor, PoolSettings settings = {});

    virtual ~Session() = default;

    // Sends the body with the JSON content type to an https:// URL and reads the whole
    // reply, whatever its status. Throws TransportError; cancellation of the caller comes
    // out as system_error(operation_aborted).
    virtual boost::asio::awaitable<Reply> request(Method method, std::string url, std::string body) = 0;

    // Closes every connection, idle, busy or being opened, and fails the requests waiting
    // for one.
    virtual void close() = 0;
    virtual bool closed() const = 0;

    // After close(): waits until the requests that held connections have let go of them,
    // which they do as soon as they see their closed sockets, or until the deadline (a name
    // lookup in progress is not interrupted by a close). Never throws. One waiter at a time.
    virtual boost::asio::awaitable<void> released(std::chrono::steady_clock::time_point deadline) = 0;

    // Connections open now: idle, busy and being opened.
    virtual std::size_t open_connections() const = 0;
};

}  // namespace veltrane::http
