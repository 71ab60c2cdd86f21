#pragma once
// An HTTPS and secure WebSocket listener on Beast: accepts TLS connections, reads HTTP/1.1
// requests with a bounded head and body, hands each to the HTTP handler and writes its reply,
// and hands upgrade requests to the WebSocket handler with the connection. Idle connections
// time out; the number of open connections is bounded.
//
// Everything runs on the executor of the io_context given; handlers run there too.

#include "veltrane/wake_signal.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace veltrane::devnet {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using HttpRequest = beast::http::request<beast::http::string_body>;

struct HttpReply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
};

// One accepted WebSocket connection. Sends are queued and written one at a time, so any
// coroutine on the executor may send; reading is for one reader.
class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
public:
    explicit WebSocketConnection(TlsStream stream);

    // Queues a text message. `on_unsent` receives, when the connection ends, each queued
    // message that was not written (set it before sending).
    void send(std::string text);
    std::function<void(std::string)> on_unsent;

    // The next text message, or nothing when the connection ended or `limit` passed.
    asio::awaitable<std::optional<std::string>> read(std::chrono::milliseconds limit);
    // Reads until the peer closes or the connection fails (pings are answered meanwhile).
    asio::awaitable<void> read_until_closed();
    // Sends what is queued, then a close frame with the code and reason.
    asio::awaitable<void> close(unsigned short code, std::string reason);
    // Ends the connection at once (shutdown of the server, a replaced connection).
    void drop();
    bool open() const { return _open; }

    beast::websocket::stream<TlsStream> ws;

private:
    asio::awaitable<void> _write_queued();
    void _end();

    std::deque<std::string> _outbox;
    bool _writing = false;
    bool _open = true;
    WakeSignal _drained;
};

struct ServerCoreOptions {
    std::size_t body_limit = 1 << 20;           // larger bodies get 413
    std::size_t header_limit = 16 << 10;
    std::size_t max_connections = 512;          // further connections are closed at once
    std::chrono::seconds idle_timeout{60};      // between requests, and for a whole request
    std::size_t websocket_message_limit = 1 << 20;
};

using HttpHandler = std::function<asio::awaitable<HttpReply>(HttpRequest)>;
// Called with the accepted connection and the request's path; the connection ends when the
// returned coroutine does.
using WebSocketHandler = std::function<asio::awaitable<void>(std::shared_ptr<WebSocketConnection>, std::string)>;

class ServerCore {
public:
    // Binds and listens at once (port 0 picks a free port); serves after start().
    ServerCore(asio::io_context& io, asio::ssl::context& tls, const tcp::endpoint& endpoint, HttpHandler http,
               WebSocketHandler websocket, ServerCoreOptions options = {});
    ~ServerCore();
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    unsigned short port() const { return _port; }
    void start();
    // Closes the listener and every connection. On the executor's thread.
    void stop();

    // A reply with a JSON body {"error": text}.
    static HttpReply error(unsigned status, const std::string& text);

    struct Connection;

private:
    asio::awaitable<void> _accept_loop();
    asio::awaitable<void> _serve(std::shared_ptr<Connection> connection);

    asio::io_context& _io;
    asio::ssl::context& _tls;
    tcp::acceptor _acceptor;
    HttpHandler _http;
    WebSocketHandler _websocket;
    ServerCoreOptions _options;
    unsigned short _port = 0;
    std::set<std::shared_ptr<Connection>> _live;
    std::set<std::shared_ptr<WebSocketConnection>> _sockets;
    bool _stopped = false;
};

}  // namespace veltrane::devnet
