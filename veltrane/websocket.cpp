// The WebSocket client over TLS. This is the one translation unit of the library that
// instantiates the WebSocket client templates.

#include "veltrane/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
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

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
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

// Awaiting with this token returns the error code with the results instead of throwing, so each
// failure below is sorted by its code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Where a wss:// URL points.
struct Target {
    std::string host;       // an IP address without brackets, or a name in lower case
    std::string port;
    std::string authority;  // as written in the URL, for the Host header
    std::string path;       // origin form: path and query
    bool host_is_ip = false;
    // An IPv6 address gets brackets so its colons don't run into the port: host ::1 with port 443
    // gives [::1]:443.
    std::string where() const { return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port; }
};

// Compares byte by byte, ignoring ASCII case; strings of different length never match, because
// std::equal is given both ends.
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

Target parse_url(std::string_view url) {
    const auto invalid = [&](const char* why) { return OpenError("Invalid URL " + std::string(url) + ": " + why); };
    constexpr std::string_view scheme = "wss://";
    if (url.size() < scheme.size() || !iequals(url.substr(0, scheme.size()), scheme)) {
        throw invalid("only wss URLs are supported");
    }
    // Blanks and control bytes are refused outright, so no later step has to handle them in a
    // host, path or header.
    if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
        throw invalid("blank or control character");
    }
    std::string_view rest = url.substr(scheme.size());
    // The fragment is never sent, so it is cut off before the authority and path are split.
    rest = rest.substr(0, rest.find('#'));
    const auto slash = rest.find_first_of("/?");
    Target t;
    t.authority = std::string(rest.substr(0, slash));
    t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (t.path.front() == '?') t.path.insert(0, "/");
    if (t.authority.empty() || t.authority.find('@') != std::string::npos) throw invalid("bad host");

    std::string_view port;
    const std::string_view authority = t.authority;
    // For a bracketed IPv6 literal the host is what lies between the brackets, and anything after
    // ] must be a colon and a port.
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) throw invalid("bad host");
        t.host = std::string(authority.substr(1, close - 1));
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw invalid("bad host");
            port = after.substr(1);
        }
    } else {
        // Without brackets the first colon ends the host, so an unbracketed IPv6 address is
        // refused as a bad host or a bad port.
        const auto colon = authority.find(':');
        t.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (t.host.empty()) throw invalid("bad host");
    if (port.empty()) {
        t.port = "443";
    } else {
        // Allowing at most five digits keeps stoul from overflowing; the value must then lie in
        // 1..65535, so 0 and 70000 are both refused.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
            throw invalid("bad port");
        }
        t.port = std::string(port);
    }
    // Whether the host parses as an IP address later decides how the certificate is checked and
    // whether SNI is sent; only names are lower-cased.
    error_code ec;
    asio::ip::make_address(t.host, ec);
    t.host_is_ip = !ec;
    if (!t.host_is_ip) {
        std::transform(t.host.begin(), t.host.end(), t.host.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    return t;
}

// Cancellation of the calling coroutine leaves as asio's own operation_aborted, never as a
// failure of the connection.
asio::awaitable<void> throw_if_cancelled() {
    // Reads the coroutine's own cancellation state, so a cancelled caller is told apart from a
    // network failure that carries the same code.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// Each connection gets its own client context, which checks the server's chain against OpenSSL's
// default verify paths and refuses anything older than TLS 1.2.
ssl::context client_tls() {
    ssl::context tls(ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    return tls;
}

// Resolves the host to endpoints before the deadline; an IP literal skips the lookup. A timeout
// surfaces as OpenError and a cancelled caller as operation_aborted.
asio::awaitable<std::vector<tcp::endpoint>> resolve(const Target& target, Clock::time_point deadline) {
    const auto port = static_cast<unsigned short>(std::stoul(target.port));
    if (target.host_is_ip) co_return std::vector<tcp::endpoint>{{asio::ip::make_address(target.host), port}};

    const auto executor = co_await asio::this_coro::executor;
    const auto resolver = std::make_shared<tcp::resolver>(executor);
    asio::steady_timer timer(executor, deadline);
    // A lookup cannot be cancelled per operation, only through its resolver.
    timer.async_wait([weak = std::weak_ptr(resolver)](const error_code& ec) {
        // The handler holds the resolver only weakly, so it never keeps it alive; a cancelled
        // timer, with ec set, leaves the lookup alone.
        if (const auto r = weak.lock(); r && !ec) r->cancel();
    });
    auto [ec, results] = co_await resolver->async_resolve(target.host, target.port, use_tuple);
    timer.cancel();
    if (ec) {
        co_await throw_if_cancelled();
        // Once the caller is known not to be cancelled, an aborted lookup can only have come from
        // the deadline timer.
        if (ec == asio::error::operation_aborted) throw OpenError("Timed out resolving " + target.host);
        throw OpenError("Cannot resolve " + target.host + ": " + ec.message());
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

struct Closed {
    int code;
    std::string reason;
};

}  // namespace

// State shared by the Connection, the reader and the keep-alive; both coroutines hold it by
// shared_ptr, so it outlives the Connection until they return.
struct Connection::State {
    State(const asio::any_io_executor& executor, ssl::context context, Settings s)
        : settings(s),
          tls(std::move(context)),
          ws(executor, tls),
          message_signal(executor),
          space_signal(executor),
          ping_timer(executor),
          pong_timer(executor) {}

    Settings settings;
    ssl::context tls;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    beast::flat_buffer buffer;

    // Holds at most one message; the reader waits for receive to empty it, so the socket is not
    // read while a message sits unclaimed.
    std::optional<std::string> slot;  // the queue of one
    std::optional<Closed> closed;     // set once, when the connection is over
    bool reader_parked = false;       // the reader holds a message and waits for the slot
    bool closing = false;             // close() has begun

    std::string ping_payload;
    bool pong_seen = false;

    // Timers used as wake-up signals: cancel() wakes the one waiting coroutine.
    asio::steady_timer message_signal;  // the owner, in receive
    asio::steady_timer space_signal;    // the parked reader
    asio::steady_timer ping_timer;      // the keep-alive, between pings
    asio::steady_timer pong_timer;      // the keep-alive, waiting for a pong

    // Only the first reason is recorded, so a later failure cannot overwrite it; all four timers
    // are cancelled so each waiting coroutine wakes and sees closed.
    void end(Closed why) {
        if (!closed) closed = std::move(why);
        message_signal.cancel();
        space_signal.cancel();
        ping_timer.cancel();
        pong_timer.cancel();
    }

    // Closing the TCP socket beneath TLS and WebSocket fails any pending read or write.
    void drop_socket() { beast::get_lowest_layer(ws).close(); }

    // What a failed read or write says about the end of the connection.
    Closed closed_by(const error_code& ec) const {
        // A close frame from the peer is passed on with its own code and reason.
        if (ec == websocket::error::closed) {
            const auto& r = ws.reason();
            // 1005: the close frame carried no code.
            return {r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code),
                    std::string(r.reason.data(), r.reason.size())};
        }
        // Oversized messages map to 1009 and protocol errors to 1002; anything else, such as a
        // dropped socket, is an abnormal close, 1006.
        if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
            return {1009, "message too big"};
        }
        if (ec == websocket::condition::protocol_violation) return {1002, ec.message()};
        return {1006, ""};
    }
};

namespace {

// Reads one message at a time into the slot. While the slot is full the reader parks on
// space_signal until receive empties it or the connection ends; a read error ends the connection
// with the reason closed_by gives.
asio::awaitable<void> read_messages(std::shared_ptr<Connection::State> s) {
    for (;;) {
        s->buffer.clear();
        auto [ec, n] = co_await s->ws.async_read(s->buffer, use_tuple);
        if (ec) {
            s->end(s->closed_by(ec));
            // During close() the socket is left to close's own handshake and teardown.
            if (!s->closing) s->drop_socket();
            co_return;
        }
        std::string message = beast::buffers_to_string(s->buffer.data());
        while (s->slot && !s->closed) {
            s->reader_parked = true;
            // The timer is re-armed to never expire, so only a cancel from receive or end() wakes
            // it; the loop re-checks because end() wakes it too.
            s->space_signal.expires_at(Clock::time_point::max());
            co_await s->space_signal.async_wait(use_tuple);
        }
        // Leaving the parked state wakes keep_alive, which waits on pong_timer while no read is
        // pending and restarts its pong deadline from here.
        if (s->reader_parked) {
            s->reader_parked = false;
            s->pong_timer.cancel();
        }
        if (s->closed) co_return;
        s->slot = std::move(message);
        s->message_signal.cancel();
    }
}

// Sends a ping every ping_interval and waits up to ping_timeout for the pong with the same
// payload, which the control callback set in open() reports. A missing pong ends the connection
// with 1011 and drops the socket.
asio::awaitable<void> keep_alive(std::shared_ptr<Connection::State> s) {
    for (unsigned long n = 1;; ++n) {
        s->ping_timer.expires_after(s->settings.ping_interval);
        co_await s->ping_timer.async_wait(use_tuple);
        if (s->closed || s->closing) co_return;
        // A fresh payload for each ping (1, 2, 3...) lets the callback ignore a late pong to an
        // earlier ping.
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
                s->pong_timer.expires_at(Clock::time_point::max());
                co_await s->pong_timer.async_wait(use_tuple);
                deadline = Clock::now() + s->settings.ping_timeout;
                continue;
            }
            // The clock is checked again because pong_timer also wakes on a pong, on end() and
            // when the reader unparks.
            if (Clock::now() >= deadline) {
                s->end({1011, "keepalive ping timeout"});
                s->drop_socket();
                co_return;
            }
            s->pong_timer.expires_at(deadline);
            co_await s->pong_timer.async_wait(use_tuple);
        }
    }
}

}  // namespace

// The config gives whole seconds; other Settings fields keep whatever Settings starts with.
Settings settings_for(const ClientConfig& config) {
    Settings s;
    s.open_timeout = std::chrono::seconds(config.timeout);
    s.ping_interval = std::chrono::seconds(config.websocket_ping_interval);
    s.ping_timeout = std::chrono::seconds(config.websocket_ping_timeout);
    return s;
}

// Code 1000 with no reason gives the message "connection closed with code 1000".
ConnectionClosed::ConnectionClosed(int code, std::string reason)
    : WebSocketError("connection closed with code " + std::to_string(code) + (reason.empty() ? "" : ": " + reason)),
      _code(code),
      _reason(std::move(reason)) {}

Connection::Connection(std::shared_ptr<State> state) : _state(std::move(state)) {}

// Marking closing first keeps the reader from dropping the socket a second time; ending with 1006
// wakes both coroutines, which still hold the state, so they return.
Connection::~Connection() {
    _state->closing = true;
    _state->end({1006, ""});
    _state->drop_socket();
}

// Parses and resolves the URL, connects, and runs the TLS and WebSocket handshakes, then starts
// the reader and, if pings are on, the keep-alive. One deadline, open_timeout from the start,
// bounds the lookup and all three steps.
asio::awaitable<std::unique_ptr<Connection>> Connection::open(std::string url, Settings settings) {
    const Target target = parse_url(url);
    const std::string where = target.where();
    const auto deadline = Clock::now() + settings.open_timeout;
    const auto executor = co_await asio::this_coro::executor;
    auto s = std::make_shared<State>(executor, client_tls(), settings);
    auto& lowest = beast::get_lowest_layer(s->ws);

    const auto endpoints = co_await resolve(target, deadline);
    // The TCP stream's expiry covers the connect and both handshakes, and is reported as beast's
    // timeout.
    lowest.expires_at(deadline);
    auto [connect_ec, connected] = co_await lowest.async_connect(endpoints, use_tuple);
    if (connect_ec) {
        co_await throw_if_cancelled();
        if (connect_ec == beast::error::timeout) throw OpenError("Timed out connecting to " + where);
        throw OpenError("Cannot connect to " + where + ": " + connect_ec.message());
    }
    error_code ignored;
    // Turning off Nagle's algorithm is best effort; a failure here is ignored.
    lowest.socket().set_option(tcp::no_delay(true), ignored);

    // An address is checked against the certificate's IP address entries and sends no
    // server name; a name is checked against the DNS entries and sent as SNI.
    SSL* native = s->ws.next_layer().native_handle();
    if (target.host_is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str());
    } else {
        SSL_set_tlsext_host_name(native, target.host.c_str());
        SSL_set1_host(native, target.host.c_str());
    }
    auto [tls_ec] = co_await s->ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_ec) {
        co_await throw_if_cancelled();
        if (tls_ec == beast::error::timeout) throw OpenError("Timed out in the TLS handshake with " + where);
        // A failed certificate check is reported with OpenSSL's reason rather than the generic
        // handshake error.
        const long verify = SSL_get_verify_result(native);
        if (verify != X509_V_OK) {
            throw OpenError("TLS handshake with " + where + " failed: certificate verify failed: " +
                            X509_verify_cert_error_string(verify));
        }
        throw OpenError("TLS handshake with " + where + " failed: " + tls_ec.message());
    }

    // The opening handshake runs under the TCP stream's deadline; the WebSocket's own timer
    // is kept for the closing handshake.
    s->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // A message larger than max_message_size fails the read, which closed_by turns into 1009.
    s->ws.read_message_max(settings.max_message_size);
    websocket::response_type response;
    auto [upgrade_ec] = co_await s->ws.async_handshake(response, target.authority, target.path, use_tuple);
    if (upgrade_ec) {
        co_await throw_if_cancelled();
        if (upgrade_ec == beast::error::timeout) throw OpenError("Timed out in the WebSocket handshake with " + where);
        if (upgrade_ec == websocket::error::upgrade_declined) {
            throw WebSocketError("server rejected WebSocket connection: HTTP " + std::to_string(response.result_int()));
        }
        throw WebSocketError("WebSocket handshake with " + where + " failed: " + upgrade_ec.message());
    }
    // From here idle periods are normal, so the TCP deadline is lifted, and close_timeout bounds
    // only the closing handshake.
    lowest.expires_never();
    s->ws.set_option(websocket::stream_base::timeout{settings.close_timeout, websocket::stream_base::none(), false});
    s->ws.text(true);
    // The raw pointer is enough because the callback is stored in the stream the state owns, so it
    // cannot outlast the state; only a pong that echoes the current payload counts.
    s->ws.control_callback([raw = s.get()](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong && payload == raw->ping_payload) {
            raw->pong_seen = true;
            raw->pong_timer.cancel();
        }
    });

    // Both coroutines are detached and own a share of the state; they stop through end() and the
    // closed and closing flags.
    asio::co_spawn(executor, read_messages(s), asio::detached);
    // A non-positive interval turns the pings off rather than sending them without pause.
    if (settings.ping_interval.count() > 0) asio::co_spawn(executor, keep_alive(s), asio::detached);
    co_return std::unique_ptr<Connection>(new Connection(std::move(s)));
}

// A connection that is already over, or a failed write, throws ConnectionClosed with the recorded
// code and reason.
asio::awaitable<void> Connection::send(std::string text) {
    // The local copy of the pointer keeps the state alive across the suspension, even if the
    // Connection is destroyed meanwhile.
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

// Returns the next message, or nullopt once wait has passed without one; a message still in the
// slot is handed out before ConnectionClosed is thrown.
asio::awaitable<std::optional<std::string>> Connection::receive(std::chrono::milliseconds wait) {
    const auto s = _state;
    const auto now = Clock::now();
    // Clamps so a huge wait cannot overflow the clock: milliseconds::max() gives
    // time_point::max(), which means wait forever.
    const auto deadline = wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
                              ? Clock::time_point::max()
                              : now + wait;
    for (;;) {
        if (s->slot) {
            std::optional<std::string> message = std::move(s->slot);
            s->slot.reset();
            // Emptying the slot wakes a parked reader, so the next message can be read.
            s->space_signal.cancel();
            co_return message;
        }
        if (s->closed) throw ConnectionClosed(s->closed->code, s->closed->reason);
        if (Clock::now() >= deadline) co_return std::nullopt;
        s->message_signal.expires_at(deadline);
        // Wakes on a new message, on end() or at the deadline; the loop then re-checks the slot,
        // closed and the clock.
        co_await s->message_signal.async_wait(use_tuple);
        co_await throw_if_cancelled();
    }
}

// Runs the closing handshake once, and later calls return at once. Pings stop first so the
// keep-alive writes nothing during the close.
asio::awaitable<void> Connection::close() {
    const auto s = _state;
    if (s->closing) co_return;
    s->closing = true;
    s->ping_timer.cancel();
    s->pong_timer.cancel();
    if (!s->closed) {
        // Beast bounds the handshake itself; this guard also bounds the TLS close after it.
        asio::steady_timer guard(co_await asio::this_coro::executor, s->settings.close_timeout);
        guard.async_wait([weak = std::weak_ptr(s)](const error_code& ec) {
            if (const auto state = weak.lock(); state && !ec) state->drop_socket();
        });
        co_await s->ws.async_close(websocket::close_code::normal, use_tuple);
        guard.cancel();
    }
    // The connection ends as closed whatever async_close returned; a code already recorded by an
    // earlier failure is kept.
    s->end({1000, ""});
    s->drop_socket();
}

}  // namespace veltrane::ws
