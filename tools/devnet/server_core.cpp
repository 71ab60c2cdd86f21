/*
 * Serves HTTPS and secure WebSocket clients on one io_context: an accept loop admits TLS
 * connections up to a limit, and one coroutine per connection handshakes, then reads HTTP/1.1
 * requests in a keep-alive loop and writes each handler reply. An upgrade request moves the stream
 * into a WebSocketConnection, which is handed to the WebSocket handler and ends when that handler
 * returns. The server keeps plain connections in `_live` and upgraded ones in `_sockets`, and
 * stop() closes both. A WebSocketConnection queues outgoing text, and a single writer coroutine
 * drains the queue; close() waits for that coroutine, and _end() passes unwritten messages to
 * `on_unsent`.
 */
#include "tools/devnet/server_core.hpp"

#include "veltrane/json_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>

namespace veltrane::devnet {

namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

namespace {
// Awaited operations yield their error code as the first tuple element instead of throwing, so
// each call below checks it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

// ---- WebSocketConnection ----

WebSocketConnection::WebSocketConnection(TlsStream stream)
    : ws(std::move(stream)), _drained(ws.get_executor()) {}

// Once the connection has ended, a message skips the queue and goes straight to `on_unsent`.
// Otherwise `_writing` ensures only one writer coroutine runs, and its captured shared pointer
// keeps this object alive until the queue is drained.
void WebSocketConnection::send(std::string text) {
    if (!_open) {
        if (on_unsent) on_unsent(std::move(text));
        return;
    }
    _outbox.push_back(std::move(text));
    if (_writing) return;
    _writing = true;
    asio::co_spawn(ws.get_executor(), [self = shared_from_this()] { return self->_write_queued(); }, asio::detached);
}

asio::awaitable<void> WebSocketConnection::_write_queued() {
    // The message being written is out of the queue, so that an end meanwhile cannot move it.
    while (_open && !_outbox.empty()) {
        std::string text = std::move(_outbox.front());
        _outbox.pop_front();
        // Every message goes out as a text frame.
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
        // The failed message has already left the queue, so it is passed to `on_unsent` here;
        // _end() reports only what remains queued.
        if (ec) {
            if (on_unsent) on_unsent(std::move(text));
            _end();
            break;
        }
    }
    // Clearing the flag and waking lets close() re-check whether the queue has drained.
    _writing = false;
    _drained.wake();
}

// Repeated calls do nothing. Closing the TCP socket makes any pending read or write fail, which
// ends read loops and the writer.
void WebSocketConnection::_end() {
    if (!_open) return;
    _open = false;
    beast::get_lowest_layer(ws).close();
    // The queue is taken out first, so the callbacks below go through a local copy, in queue
    // order, and the member is left empty.
    auto unsent = std::move(_outbox);
    _outbox.clear();
    if (on_unsent) {
        for (auto& text : unsent) on_unsent(std::move(text));
    }
    // Wakes a close() that is waiting for the writer, so it sees the connection has ended.
    _drained.wake();
}

void WebSocketConnection::drop() { _end(); }

// A timer races the read. If `limit` passes first, the handler ends the connection, which makes
// the read fail and return nothing. The shared `done` flag covers a timer handler that is already
// queued with success when cancel() runs, so a completed read does not end the connection. For
// example, with a limit of 5000 ms and a message at 3 s, `done` is set before the timer can act.
asio::awaitable<std::optional<std::string>> WebSocketConnection::read(std::chrono::milliseconds limit) {
    if (!_open) co_return std::nullopt;
    auto done = std::make_shared<bool>(false);
    asio::steady_timer timer(ws.get_executor(), limit);
    timer.async_wait([self = shared_from_this(), done](const boost::system::error_code& ec) {
        if (!ec && !*done) self->_end();
    });
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    *done = true;
    timer.cancel();
    if (ec) {
        _end();
        co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buffer.data());
}

// Incoming messages are thrown away, and the buffer is cleared each round so it does not grow. The
// loop ends on any read error, including the peer's close.
asio::awaitable<void> WebSocketConnection::read_until_closed() {
    beast::flat_buffer buffer;
    while (_open) {
        buffer.clear();
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (ec) break;
    }
    _end();
}

// The close frame must not be written while a message write is in progress. So this waits until
// the writer has stopped and the queue is empty, and returns if the connection ended while it
// waited.
asio::awaitable<void> WebSocketConnection::close(unsigned short code, std::string reason) {
    while (_open && (_writing || !_outbox.empty())) {
        co_await _drained.wait();
    }
    if (!_open) co_return;
    co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), use_tuple);
    _end();
}

// ---- ServerCore ----

struct ServerCore::Connection {
    // Wraps the accepted socket in a timed TCP stream under TLS. `upgraded` marks that the stream
    // was moved into a WebSocketConnection, so close() leaves the moved-from stream alone.
    Connection(tcp::socket socket, ssl::context& tls) : stream(beast::tcp_stream(std::move(socket)), tls) {}
    TlsStream stream;
    bool upgraded = false;
    void close() {
        if (!upgraded) beast::get_lowest_layer(stream).close();
    }
};

ServerCore::ServerCore(asio::io_context& io, ssl::context& tls, const tcp::endpoint& endpoint, HttpHandler http,
                       WebSocketHandler websocket, ServerCoreOptions options)
    : _io(io), _tls(tls), _acceptor(io), _http(std::move(http)), _websocket(std::move(websocket)),
      _options(options) {
    // These are the throwing overloads, so a failure to bind or listen escapes the constructor.
    _acceptor.open(endpoint.protocol());
    _acceptor.set_option(tcp::acceptor::reuse_address(true));
    _acceptor.bind(endpoint);
    _acceptor.listen();
    // The port is read back from the bound endpoint, so an endpoint with port 0 reports the port
    // actually given.
    _port = _acceptor.local_endpoint().port();
}

ServerCore::~ServerCore() = default;

// The loop runs detached and uses this object's members, so the ServerCore must outlive it.
void ServerCore::start() { asio::co_spawn(_io, _accept_loop(), asio::detached); }

// Closing the acceptor makes a pending accept complete with an error, and the loop then sees
// `_stopped`. HTTP connections are closed at the TCP level, and WebSockets are dropped.
void ServerCore::stop() {
    if (_stopped) return;
    _stopped = true;
    boost::system::error_code ignored;
    _acceptor.close(ignored);
    for (const auto& c : _live) c->close();
    for (const auto& s : _sockets) s->drop();
}

HttpReply ServerCore::error(unsigned status, const std::string& text) {
    return HttpReply{status, to_json_text(Json{{"error", text}})};
}

asio::awaitable<void> ServerCore::_accept_loop() {
    while (!_stopped) {
        auto [ec, socket] = co_await _acceptor.async_accept(use_tuple);
        if (_stopped || !_acceptor.is_open()) co_return;
        if (ec) continue;
        // The limit counts HTTP and WebSocket connections together: with a limit of 512, 500 live
        // plus 12 sockets rejects the next one.
        if (_live.size() + _sockets.size() >= _options.max_connections) {
            socket.close(ec);
            continue;
        }
        // Turns off Nagle batching so small replies go out at once; a failure here is ignored.
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_shared<Connection>(std::move(socket), _tls);
        _live.insert(connection);
        asio::co_spawn(_io, _serve(connection), asio::detached);
    }
}

asio::awaitable<void> ServerCore::_serve(std::shared_ptr<Connection> connection) {
    // The guard removes the connection from `_live` on every exit from this coroutine. After an
    // upgrade the entry is already gone, and the second erase does nothing.
    struct Gone {
        ServerCore* core;
        std::shared_ptr<Connection> connection;
        ~Gone() { core->_live.erase(connection); }
    } gone{this, connection};

    auto& lowest = beast::get_lowest_layer(connection->stream);
    // When the expiry passes, the pending operation fails with a timeout and the socket closes.
    // Here that bounds the TLS handshake.
    lowest.expires_after(_options.idle_timeout);
    auto [handshake_ec] = co_await connection->stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (handshake_ec) co_return;

    // The buffer lives across requests because a read may pull in bytes of the next pipelined
    // request.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser is used only once, so each request gets a fresh one carrying the limits.
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(_options.body_limit);
        parser.header_limit(static_cast<std::uint32_t>(_options.header_limit));
        lowest.expires_after(_options.idle_timeout);
        auto [read_ec, n] = co_await bhttp::async_read(connection->stream, buffer, parser, use_tuple);
        if (read_ec) {
            HttpReply refusal;
            if (read_ec == bhttp::error::body_limit) {
                refusal = error(413, "request body too large");
            } else if (read_ec == bhttp::error::header_limit) {
                refusal = error(431, "request header too large");
            } else if (read_ec == bhttp::error::end_of_stream || read_ec == asio::error::eof ||
                       read_ec == beast::error::timeout || read_ec == asio::ssl::error::stream_truncated ||
                       read_ec == asio::error::operation_aborted || !connection->stream.next_layer().socket().is_open()) {
                co_return;
            } else {
                refusal = error(400, "malformed request");
            }
            // The 11 is HTTP/1.1.
            bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(refusal.status), 11};
            response.set(bhttp::field::content_type, refusal.content_type);
            response.set(bhttp::field::connection, "close");
            response.body() = refusal.body;
            response.prepare_payload();
            co_await bhttp::async_write(connection->stream, response, use_tuple);
            // Let the client finish sending before the connection goes, so that it reads the
            // refusal instead of a reset: stop sending, then drain for a short while.
            boost::system::error_code ignored;
            lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
            // The drain is bounded both in time, at two seconds, and in bytes.
            lowest.expires_after(std::chrono::seconds(2));
            std::size_t drained = 0;
            std::array<char, 16384> sink;
            // Stops once at least four times the body limit has been read, for example 4 MiB when
            // the limit is 1 MiB.
            while (drained < 4 * _options.body_limit) {
                auto [drain_ec, got] = co_await lowest.async_read_some(asio::buffer(sink), use_tuple);
                if (drain_ec) break;
                drained += got;
            }
            connection->close();
            co_return;
        }

        HttpRequest request = parser.release();
        if (websocket::is_upgrade(request)) {
            std::string path(request.target());
            // The query string is dropped: "/feed?x=1" becomes "/feed". Without '?', find returns
            // npos and the whole target is kept.
            path = path.substr(0, path.find('?'));
            // The WebSocket's own timeouts, set below, replace the stream expiry.
            lowest.expires_never();
            // This is marked before the stream moves, so stop() cannot close the moved-from stream
            // through this connection.
            connection->upgraded = true;
            _live.erase(connection);
            auto socket = std::make_shared<WebSocketConnection>(std::move(connection->stream));
            socket->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
            socket->ws.read_message_max(_options.websocket_message_limit);
            auto [accept_ec] = co_await socket->ws.async_accept(request, use_tuple);
            // On a failed accept, or a server stopped meanwhile, the socket is released without
            // entering `_sockets`.
            if (accept_ec || _stopped) co_return;
            _sockets.insert(socket);
            // The guard removes and drops the socket when the handler returns or throws, so the
            // handler's end is the connection's end.
            struct Forget {
                ServerCore* core;
                std::shared_ptr<WebSocketConnection> socket;
                ~Forget() {
                    core->_sockets.erase(socket);
                    socket->drop();
                }
            } forget{this, socket};
            co_await _websocket(socket, path);
            co_return;
        }

        // This is read before the request moves into the handler.
        const bool keep_alive = request.keep_alive();
        HttpReply reply = co_await _http(std::move(request));
        bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(reply.status), 11};
        response.set(bhttp::field::content_type, reply.content_type);
        response.set(bhttp::field::cache_control, "no-store");
        response.keep_alive(keep_alive);
        response.body() = std::move(reply.body);
        response.prepare_payload();
        lowest.expires_after(_options.idle_timeout);
        auto [write_ec, written] = co_await bhttp::async_write(connection->stream, response, use_tuple);
        // The connection closes after a failed write, when the client did not ask to keep it
        // alive, or once the server is stopping.
        if (write_ec || !keep_alive || _stopped) {
            connection->close();
            co_return;
        }
    }
}

}  // namespace veltrane::devnet
