#pragma once
// One HTTPS request and its reply, on the connections the pool (http_pool.cpp) lends it:
// the request message, writing it, skipping interim replies, reading the final reply within
// the deadlines and the size limit, the rule for sending it again on another connection, and
// the failure texts. Internal to the transport.

#include "veltrane/transport/connector.hpp"
#include "veltrane/transport/http_types.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace veltrane::http {

using net::Clock;

// The deadlines of one attempt on a connection, kept by one timer: the total deadline, and the
// read time-out that starts again before each read. A timer per read and per write, as the
// stream's own time-outs have it, arms the reactor's timer at least twice a request; this one
// is armed once per attempt and moves only when it fires early. When a deadline passes it
// closes the socket, and the attempt reports a time-out.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
public:
    Watchdog(const boost::asio::any_io_executor& executor, boost::beast::tcp_stream& stream)
        : _timer(executor), _stream(stream) {}

    // Watches the writing of a request, due by the total deadline.
    void start(Clock::time_point total_deadline);
    // A read begins: it must bring data within the read time-out (and before the total deadline).
    void reading(Clock::duration read_timeout);
    // The attempt is over, however it ended.
    void stop();
    // Whether a deadline passed during the attempt.
    bool expired() const { return _expired; }

private:
    Clock::time_point _deadline() const { return std::min(_read_deadline, _total_deadline); }
    void _arm(Clock::time_point at);

    boost::asio::steady_timer _timer;
    boost::beast::tcp_stream& _stream;
    Clock::time_point _total_deadline{};
    Clock::time_point _read_deadline = Clock::time_point::max();
    Clock::time_point _armed_at{};
    std::uint64_t _attempt = 0;  // which attempt a firing belongs to
    bool _watching = false;
    bool _expired = false;
};

// A TLS connection with what it has read ahead.
struct Connection {
    Connection(const boost::asio::any_io_executor& executor, boost::asio::ssl::context& tls)
        : stream(executor, tls), watchdog(std::make_shared<Watchdog>(executor, tcp())) {}

    net::TlsStream stream;
    std::shared_ptr<Watchdog> watchdog;
    boost::beast::flat_buffer buffer;
    bool reused = false;             // it has carried a whole exchange
    Clock::time_point idle_since{};  // when the pool last took it back

    boost::beast::tcp_stream& tcp() { return boost::beast::get_lowest_layer(stream); }

    // Without a TLS close: the pool drops connections it has no more use for, and a peer
    // must accept that from an HTTP client anyway.
    void close() { tcp().close(); }
};

// How one attempt on a connection ended.
struct Outcome {
    boost::system::error_code ec;
    bool in_write = false;       // the request was not written whole
    bool reply_started = false;  // reply data had come
    bool keep_alive = false;     // the connection may carry another request
    Reply reply;
};

// Where an https:// URL points. Throws TransportError for a URL that cannot be sent.
net::Target https_target(std::string_view url);

class Exchange {
public:
    // The request for the target (https_target), due whole within the total time-out from now.
    Exchange(Method method, net::Target target, std::string body, const PoolSettings& settings);

    const net::Target& target() const { return _target; }
    Clock::time_point total_deadline() const { return _total_deadline; }

    // Writes the request on the connection and reads the final reply.
    boost::asio::awaitable<Outcome> attempt(Connection& connection);

    // After a failed attempt on the connection: whether the request may go again on another one.
    bool may_resend(const Connection& connection, const Outcome& outcome);

    // Throws the TransportError that names the failed attempt.
    [[noreturn]] void fail(const Outcome& outcome) const;

private:
    Method _method;
    PoolSettings _settings;
    Clock::time_point _total_deadline;
    net::Target _target;
    boost::beast::http::request<boost::beast::http::string_body> _message;
    int _resends = 0;
};

}  // namespace veltrane::http
