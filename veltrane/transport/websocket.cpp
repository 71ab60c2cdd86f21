// The WebSocket client over TLS. This is the one translation unit of the library that
// instantiates the WebSocket client templates.

#include "veltrane/transport/websocket.hpp"

#include "veltrane/cancellation.hpp"
#include "veltrane/transport/connector.hpp"
#include "veltrane/wake_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include <vector>

namespace veltrane::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Awaited operations complete with an error_code tuple instead of throwing, so closed_by turns
// each failure into a close code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using net::Target;

struct Closed {
    int code;
    std::string reason;
};

}  // namespace

// The Connection, the reader and the keep-alive share this through shared_ptr, so it lives until
// the last of them lets go. The single-threaded executor is what lets these plain fields go
// without locks.
struct Connection::State {
    // ws holds a reference to tls, so tls must stay declared before ws, because members are
    // initialised in declaration order.
    State(const asio::any_io_executor& executor, ssl::context context, Settings s)
        : settings(s),
          tls(std::move(context)),
          ws(executor, tls),
          message_signal(executor),
          space_signal(executor),
          ping_timer(executor),
          pong_signal(executor) {}

    Settings settings;
    ssl::context tls;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    beast::flat_buffer buffer;

    std::optional<std::string> slot;  // the queue of one
    std::optional<Closed> closed;     // set once, when the connection is over
    bool reader_parked = false;       // the reader holds a message and waits for the slot
    bool closing = false;             // close() has begun

    // Holds the latest ping's payload. The control callback counts only a pong that echoes it, so
    // a late pong to an earlier ping does not count.
    std::string ping_payload;
    bool pong_seen = false;

    WakeSignal message_signal;      // the owner, in receive
    WakeSignal space_signal;        // the parked reader
    asio::steady_timer ping_timer;  // the keep-alive, between pings; cancelled at the end
    WakeSignal pong_signal;         // the keep-alive, waiting for a pong

    // The first reason wins, so the read that fails after drop_socket cannot overwrite it. Every
    // waiter is woken to see closed.
    void end(Closed why) {
        if (!closed) closed = std::move(why);
        message_signal.wake();
        space_signal.wake();
        ping_timer.cancel();
        pong_signal.wake();
    }

    // Closes the TCP socket with no handshake, which makes the pending read and any write fail.
    void drop_socket() { beast::get_lowest_layer(ws).close(); }

    // What a failed read or write says about the end of the connection.
    Closed closed_by(const error_code& ec) const {
        if (ec == websocket::error::closed) {
            const auto& r = ws.reason();
            // 1005: the close frame carried no code.
            return {r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code),
                    std::string(r.reason.data(), r.reason.size())};
        }
        if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
            return {1009, "message too big"};
        }
        if (ec == websocket::condition::protocol_violation) return {1002, ec.message()};
        // Any other error, such as an end of stream, a reset or a read aborted by drop_socket,
        // counts as an abnormal closure.
        return {1006, ""};
    }
};

namespace {

// Keeps one read pending behind the connection. Each message goes into the slot for receive, and
// reading pauses while the slot is full.
asio::awaitable<void> read_messages(std::shared_ptr<Connection::State> s) {
    for (;;) {
        s->buffer.clear();
        auto [ec, n] = co_await s->ws.async_read(s->buffer, use_tuple);
        if (ec) {
            s->end(s->closed_by(ec));
            // While close() runs, its async_close still uses the socket for the closing handshake.
            // close() drops the socket itself afterwards.
            if (!s->closing) s->drop_socket();
            co_return;
        }
        std::string message = beast::buffers_to_string(s->buffer.data());
        while (s->slot && !s->closed) {
            s->reader_parked = true;
            co_await s->space_signal.wait();
        }
        // While the reader is parked, the keep-alive waits with no deadline. This wake lets it
        // restart its pong deadline now that a read is pending again.
        if (s->reader_parked) {
            s->reader_parked = false;
            s->pong_signal.wake();
        }
        // A message still in hand when the connection ends is not put in the slot.
        if (s->closed) co_return;
        s->slot = std::move(message);
        s->message_signal.wake();
    }
}

asio::awaitable<void> keep_alive(std::shared_ptr<Connection::State> s) {
    // Counting gives each ping a distinct payload: the third ping carries "3", so a pong echoing
    // "2" is not taken as its answer.
    for (unsigned long n = 1;; ++n) {
        s->ping_timer.expires_after(s->settings.ping_interval);
        co_await s->ping_timer.async_wait(use_tuple);
        if (s->closed || s->closing) co_return;
        s->ping_payload = std::to_string(n);
        s->pong_seen = false;
        auto [ec] = co_await s->ws.async_ping(websocket::ping_data(s->ping_payload.c_str()), use_tuple);
        // A failed ping is the reader's to report.
        if (ec) co_return;
        auto deadline = Clock::now() + s->settings.ping_timeout;
        while (!s->pong_seen) {
            if (s->closed || s->closing) co_return;
            if (s->reader_parked) {
                // No read is pending, so no pong can be seen: the time counts from the next read.
                co_await s->pong_signal.wait();
                deadline = Clock::now() + s->settings.ping_timeout;
                continue;
            }
            if (Clock::now() >= deadline) {
                // end comes before drop_socket so that 1011 is recorded, and the read that then
                // fails cannot replace it.
                s->end({1011, "keepalive ping timeout"});
                s->drop_socket();
                co_return;
            }
            // A matching pong, end, the reader leaving its park or close can wake this, and the
            // loop then checks again.
            co_await s->pong_signal.wait(deadline);
        }
    }
}

}  // namespace

Settings settings_for(const ClientConfig& config) {
    Settings s;
    s.open_timeout = config.timeout;
    s.ping_interval = std::chrono::seconds(config.websocket_ping_interval);
    s.ping_timeout = std::chrono::seconds(config.websocket_ping_timeout);
    return s;
}

ConnectionClosed::ConnectionClosed(int code, std::string reason)
    : WebSocketError("connection closed with code " + std::to_string(code) + (reason.empty() ? "" : ": " + reason)),
      _code(code),
      _reason(std::move(reason)) {}

Connection::Connection(std::shared_ptr<State> state) : _state(std::move(state)) {}

// Setting closing makes the keep-alive stop at its next check. end records 1006 unless a reason is
// already set. Dropping the socket fails the pending read, so both coroutines finish and release
// the state.
Connection::~Connection() {
    _state->closing = true;
    _state->end({1006, ""});
    _state->drop_socket();
}

asio::awaitable<std::unique_ptr<Connection>> Connection::open(std::string url, Settings settings) {
    Target target;
    try {
        target = net::parse_url(url, "wss");
    } catch (const net::ConnectError& e) {
        throw OpenError(e.what());
    }
    const std::string where = target.endpoint();
    // One deadline spans connect and handshake. With a 30 s open_timeout and a connect that takes
    // 4 s, the handshake has the remaining 26 s.
    const auto deadline = Clock::now() + settings.open_timeout;
    const auto executor = co_await asio::this_coro::executor;
    auto s = std::make_shared<State>(executor, net::client_tls_context(), settings);
    auto& lowest = beast::get_lowest_layer(s->ws);
    try {
        co_await net::connect(s->ws.next_layer(), target, deadline);
    } catch (const net::ConnectError& e) {
        throw OpenError(e.what());
    }
    lowest.expires_at(deadline);

    // The opening handshake runs under the TCP stream's deadline; the WebSocket's own timer
    // is kept for the closing handshake.
    s->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    s->ws.read_message_max(settings.max_message_size);
    websocket::response_type response;
    auto [upgrade_ec] = co_await s->ws.async_handshake(response, target.authority, target.path, use_tuple);
    if (upgrade_ec) {
        // A cancelled caller gets operation_aborted rather than a handshake error.
        co_await throw_if_cancelled();
        if (upgrade_ec == beast::error::timeout) throw OpenError("Timed out in the WebSocket handshake with " + where);
        // The server answered without switching protocols, and its status, such as 403, goes into
        // the message.
        if (upgrade_ec == websocket::error::upgrade_declined) {
            throw WebSocketError("server rejected WebSocket connection: HTTP " + std::to_string(response.result_int()));
        }
        throw WebSocketError("WebSocket handshake with " + where + " failed: " + upgrade_ec.message());
    }
    // Without this, the open deadline would later cut off ordinary reads.
    lowest.expires_never();
    // From here the WebSocket timer bounds only the closing handshake. There is no idle timeout,
    // because the keep-alive watches the connection.
    s->ws.set_option(websocket::stream_base::timeout{settings.close_timeout, websocket::stream_base::none(), false});
    s->ws.text(true);
    // Takes a raw pointer because the callback is stored in ws inside State, and a shared_ptr here
    // would keep State alive through itself.
    s->ws.control_callback([raw = s.get()](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong && payload == raw->ping_payload) {
            raw->pong_seen = true;
            raw->pong_signal.wake();
        }
    });

    asio::co_spawn(executor, read_messages(s), asio::detached);
    // A non-positive interval turns the pings off rather than sending them without pause.
    if (settings.ping_interval.count() > 0) asio::co_spawn(executor, keep_alive(s), asio::detached);
    co_return std::unique_ptr<Connection>(new Connection(std::move(s)));
}

asio::awaitable<void> Connection::send(std::string text) {
    const auto s = _state;
    if (s->closed) throw ConnectionClosed(s->closed->code, s->closed->reason);
    auto [ec, n] = co_await s->ws.async_write(asio::buffer(text), use_tuple);
    if (ec) {
        co_await throw_if_cancelled();
        s->end(s->closed_by(ec));
        if (!s->closing) s->drop_socket();
        throw ConnectionClosed(s->closed->code, s->closed->reason);
    }
}

asio::awaitable<std::optional<std::string>> Connection::receive(std::chrono::milliseconds wait) {
    const auto s = _state;
    const auto now = Clock::now();
    // The deadline is clamped because with wait at milliseconds::max(), now + wait would overflow.
    // It becomes the latest time point instead.
    const auto deadline = wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
                              ? Clock::time_point::max()
                              : now + wait;
    for (;;) {
        // The slot is checked before closed, so a message that arrived before the end is still
        // delivered.
        if (s->slot) {
            std::optional<std::string> message = std::move(s->slot);
            s->slot.reset();
            s->space_signal.wake();
            co_return message;
        }
        if (s->closed) throw ConnectionClosed(s->closed->code, s->closed->reason);
        if (Clock::now() >= deadline) co_return std::nullopt;
        co_await s->message_signal.wait(deadline);
        co_await throw_if_cancelled();
    }
}

asio::awaitable<void> Connection::close() {
    const auto s = _state;
    // Setting closing first makes a second close return at once and keeps the reader from dropping
    // the socket under async_close.
    if (s->closing) co_return;
    s->closing = true;
    s->ping_timer.cancel();
    s->pong_signal.wake();
    if (!s->closed) {
        // Beast bounds the handshake itself; this guard also bounds the TLS close after it.
        asio::steady_timer guard(co_await asio::this_coro::executor, s->settings.close_timeout);
        // A weak_ptr keeps the pending timer from holding the state alive. A cancelled guard
        // completes with an error and drops nothing.
        guard.async_wait([weak = std::weak_ptr(s)](const error_code& ec) {
            if (const auto state = weak.lock(); state && !ec) state->drop_socket();
        });
        co_await s->ws.async_close(websocket::close_code::normal, use_tuple);
        guard.cancel();
    }
    s->end({1000, ""});
    s->drop_socket();
}

}  // namespace veltrane::ws
