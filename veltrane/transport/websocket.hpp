#pragma once
// The secure WebSocket client of streams and live sync: TLS with certificate and host-name
// verification against OpenSSL's default verify paths, keep-alive pings, a bounded closing
// handshake. The TLS and WebSocket machinery stays in websocket.cpp; this header is all the
// rest of the library sees.
//
// A connection runs on the executor of the coroutine that opened it, which must not run
// handlers on several threads at once (one io_context thread, as everywhere in the library).
// Behind the connection one read is pending at all times, so that pongs and close frames are
// processed while the owner is busy; a message that arrives meanwhile waits in a queue of one,
// and reading pauses while that queue and the reader's hand are both full.

#include "veltrane/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace veltrane::ws {

struct Settings {
    // Name resolution, TCP connect, TLS and the opening handshake together.
    std::chrono::milliseconds open_timeout{30'000};
    std::chrono::milliseconds ping_interval{20'000};
    // How long a ping may stay without its pong before the connection counts as lost.
    std::chrono::milliseconds ping_timeout{10'000};
    std::chrono::milliseconds close_timeout{10'000};
    // A pushed operation or an acknowledgement is one sealed JSON object of some kilobytes;
    // parsed JSON can take some thirty times its text, so 4 MiB bounds one message to about
    // a hundred MB in memory.
    std::size_t max_message_size = 4u << 20;
};

// The keep-alive of the client's configuration; the opening may take the configured `timeout`.
Settings settings_for(const ClientConfig& config);

// A failure of the WebSocket protocol: the opening handshake refused or malformed, a
// protocol violation, a closed connection.
class WebSocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The connection has closed: by a close frame of either side, by the keep-alive, by the
// loss of the transport (1006) or by a protocol violation.
class ConnectionClosed : public WebSocketError {
public:
    ConnectionClosed(int code, std::string reason);
    int code() const { return _code; }
    const std::string& reason() const { return _reason; }

private:
    int _code;
    std::string _reason;
};

// Any other failure of the opening: a bad URL, name resolution, TCP, TLS, the time limit.
class OpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Connection {
public:
    // Opens a wss:// URL. Throws OpenError or WebSocketError; cancellation of the caller
    // comes out as system_error(operation_aborted).
    static boost::asio::awaitable<std::unique_ptr<Connection>> open(std::string url, Settings settings);

    // Without an awaited close, the connection is dropped without a closing handshake.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One text message. Throws ConnectionClosed.
    boost::asio::awaitable<void> send(std::string text);

    // The next message, or nothing once `wait` has passed; the wait itself leaves the
    // connection as it is. Messages that arrived before the connection closed come first,
    // then ConnectionClosed. One receive at a time.
    boost::asio::awaitable<std::optional<std::string>> receive(std::chrono::milliseconds wait);

    // The closing handshake with code 1000, at most close_timeout, then the socket is
    // closed. Never fails; closing a closed connection does nothing.
    boost::asio::awaitable<void> close();

    struct State;

private:
    explicit Connection(std::shared_ptr<State> state);
    std::shared_ptr<State> _state;
};

}  // namespace veltrane::ws
