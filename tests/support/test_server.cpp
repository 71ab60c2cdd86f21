#include "tests/support/test_server.hpp"

#include "tests/support/test_ca.hpp"
#include "tests/support/wss_upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace veltrane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations return their error_code in a tuple instead of throwing, so every failure
// below is handled by checking it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One accepted socket under TLS, shared by its serve coroutine and the live set so that shutdown
// and close_idle_connections can close it.
struct Connection {
    Connection(tcp::socket socket, ssl::context& tls, std::size_t number)
        : stream(beast::tcp_stream(std::move(socket)), tls), number(number) {}
    beast::ssl_stream<beast::tcp_stream> stream;
    // The value of tcp_count after its increment, so the first connection is 1.
    std::size_t number;
    // Only used on the server thread, so it needs no atomic.
    bool idle = false;  // waiting for its next request

    // Closing the socket makes any pending read or write on the stream fail, which ends the serve
    // coroutine.
    void close() { beast::get_lowest_layer(stream).close(); }
};

// Builds the response by hand. For status 404 and body "{}": "HTTP/1.1 404 Not
// Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}". An empty content_type
// drops that field; until_eof drops Content-Length, so the client can only find the body's end at
// connection close.
std::string compose(const Reply& reply) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status))) + "\r\n";
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (!reply.until_eof) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    return head + "\r\n" + reply.body;
}

}  // namespace

struct TestServer::Impl {
    ServerOptions options;
    ssl::context tls{ssl::context::tls_server};

    // Guards routes and recorded, which both the test thread and the server thread use.
    mutable std::mutex mutex;
    std::map<std::string, Handler> routes;
    std::vector<RecordedRequest> recorded;

    unsigned short port = 0;
    std::atomic<std::size_t> tcp_count{0};
    std::atomic<std::size_t> tls_count{0};
    // open counts connections from accept until their serve ends; peak is the highest value open
    // has reached.
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> peak{0};
    std::atomic<bool> silent{false};

    // Server thread only.
    std::set<std::shared_ptr<Connection>> live;

    // Its sessions run on the io_context and go with it.
    WssEndpoints wss;

    // Destroyed first and in this order (see ~TestServer): coroutines left on the
    // io_context still touch the members above when they go.
    std::optional<asio::io_context> io{std::in_place};
    // Declared after io so it is built on an existing io_context.
    std::optional<tcp::acceptor> acceptor{std::in_place, *io};
    std::thread thread;

    // Records the request and copies the handler under the lock, then runs the handler without it,
    // so a handler may call route() or requests() without deadlocking, and replacing the route
    // meanwhile does not affect this call.
    Reply answer(const RecordedRequest& request) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            recorded.push_back(request);
            if (const auto it = routes.find(request.path); it != routes.end()) handler = it->second;
        }
        if (!handler) return Reply::json(Json{{"error", "not found"}}, 404);
        return handler(request);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
            // Closing the acceptor makes the pending accept fail; checking is_open before ec ends
            // the loop instead of retrying forever.
            if (!acceptor->is_open()) co_return;
            // Any other accept error is skipped and the next connection accepted.
            if (ec) continue;
            // Small TLS handshake flights must not wait on Nagle's algorithm.
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto connection = std::make_shared<Connection>(std::move(socket), tls, ++tcp_count);
            const auto now_open = ++open;
            std::size_t seen = peak.load();
            // Atomic maximum: a failed compare_exchange_weak reloads seen, so the loop ends once
            // peak is at least now_open.
            while (now_open > seen && !peak.compare_exchange_weak(seen, now_open)) {
            }
            live.insert(connection);
            asio::co_spawn(*io, serve(connection), asio::detached);
        }
    }

    // The wait's result is discarded, so cancellation ends the pause as expiry would.
    asio::awaitable<void> pause(std::chrono::milliseconds d) {
        asio::steady_timer timer(*io, d);
        co_await timer.async_wait(use_tuple);
    }

    asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
        // Its destructor runs on every exit from serve, each co_return and destruction of the
        // suspended frame alike, so live and open always drop the connection.
        struct Gone {
            Impl* impl;
            std::shared_ptr<Connection> connection;
            ~Gone() {
                impl->live.erase(connection);
                --impl->open;
            }
        } gone{this, connection};

        if (options.handshake_delay.count() > 0) co_await pause(options.handshake_delay);
        while (silent) co_await pause(std::chrono::milliseconds(20));
        auto [handshake_ec] = co_await connection->stream.async_handshake(ssl::stream_base::server, use_tuple);
        // A failed handshake ends the connection without counting it in tls_count.
        if (handshake_ec) co_return;
        ++tls_count;
        std::optional<std::string> sni;
        // Null when the client sent no server name; the same value goes into every request on this
        // connection.
        if (const char* name = SSL_get_servername(connection->stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
            sni = name;
        }

        // Kept across requests, so bytes already read past one request stay for the next.
        beast::flat_buffer buffer;
        for (;;) {
            // A fresh parser per request; the body limit is 64 MiB (64 << 20).
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(64u << 20);
            connection->idle = true;
            auto [read_ec, read] = co_await bhttp::async_read(connection->stream, buffer, parser, use_tuple);
            connection->idle = false;
            if (read_ec) co_return;

            auto& message = parser.get();
            RecordedRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            // "/v1/tx?a=1" gives "/v1/tx"; without '?', find returns npos and substr keeps the
            // whole target.
            request.path = request.target.substr(0, request.target.find('?'));
            for (const auto& field : message) {
                std::string name(field.name_string());
                // Names are lowercased; a field repeated in the request keeps only its last value.
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                request.headers[name] = std::string(field.value());
            }
            request.body = message.body();
            request.sni = sni;
            request.connection = connection->number;
            // Only upgrades to a scripted path leave HTTP; others are answered as ordinary
            // requests. An upgrade is not added to recorded, and the connection ends when
            // serve_websocket returns.
            if (beast::websocket::is_upgrade(message) && has_websocket_script(wss, request.path)) {
                co_await serve_websocket(wss, connection->stream, parser.release());
                co_return;
            }

            const Reply reply = answer(request);
            // The delay applies before a drop too.
            if (reply.delay.count() > 0) co_await pause(reply.delay);
            if (reply.drop) {
                connection->close();
                co_return;
            }
            const std::string bytes = reply.raw ? *reply.raw : compose(reply);
            if (reply.pause_in_body.count() > 0) {
                // Keeps the head and the first half of the body: head 60 bytes and body 10 give
                // bytes 70 and cut 65, so 65 bytes, the pause, then 5. The cut is taken from
                // reply.body even when raw bytes are sent.
                const std::size_t cut = bytes.size() - reply.body.size() / 2;
                auto [ec1, n1] = co_await asio::async_write(connection->stream, asio::buffer(bytes.data(), cut), use_tuple);
                if (ec1) co_return;
                co_await pause(reply.pause_in_body);
                auto [ec2, n2] =
                    co_await asio::async_write(connection->stream, asio::buffer(bytes.data() + cut, bytes.size() - cut), use_tuple);
                if (ec2) co_return;
            } else {
                auto [ec, n] = co_await asio::async_write(connection->stream, asio::buffer(bytes), use_tuple);
                if (ec) co_return;
            }

            // With no Content-Length the body ends only at close, so the socket is closed without
            // close_notify.
            if (reply.until_eof || reply.after == Reply::After::close_abruptly) {
                connection->close();
                co_return;
            }
            if (reply.after == Reply::After::close_notify) {
                // A one-second limit keeps a client that never answers close_notify from holding
                // the coroutine; the shutdown's result is ignored and the socket closed anyway.
                beast::get_lowest_layer(connection->stream).expires_after(std::chrono::seconds(1));
                co_await connection->stream.async_shutdown(use_tuple);
                connection->close();
                co_return;
            }
        }
    }
};

TestServer::TestServer(ServerOptions options) : _impl(std::make_unique<Impl>()) {
    _impl->options = std::move(options);
    // Called even with untrusted_ca, so the default trust paths always point at the trusted CA and
    // a server certificate from the other CA fails verification.
    const TestCa& trusted = TestCa::trusted();
    std::unique_ptr<TestCa> other;
    if (_impl->options.untrusted_ca) other = std::make_unique<TestCa>();
    // The other CA is destroyed when the constructor ends; only the issued PEM text is used.
    const IssuedCertificate cert = (other ? *other : trusted).issue(_impl->options.alt_names);
    _impl->tls.use_certificate_chain(asio::buffer(cert.cert_pem));
    _impl->tls.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);

    // Port 0 lets the system pick a free port, read back after bind.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    _impl->acceptor->open(endpoint.protocol());
    _impl->acceptor->bind(endpoint);
    _impl->acceptor->listen();
    _impl->port = _impl->acceptor->local_endpoint().port();
    asio::co_spawn(*_impl->io, _impl->accept_loop(), asio::detached);
    // run() returns only when stopped, since accept_loop always has an accept pending.
    _impl->thread = std::thread([impl = _impl.get()] { impl->io->run(); });
}

// The shutdown runs on the server thread, which owns live and the acceptor. Closing sockets fails
// pending operations, stop() makes run() return so join completes, and resetting acceptor and io
// destroys suspended coroutines and their Gone guards while live and the counters still exist.
TestServer::~TestServer() {
    asio::post(*_impl->io, [impl = _impl.get()] {
        boost::system::error_code ec;
        impl->acceptor->close(ec);
        for (const auto& connection : impl->live) connection->close();
        impl->io->stop();
    });
    _impl->thread.join();
    _impl->acceptor.reset();
    _impl->io.reset();
}

unsigned short TestServer::port() const { return _impl->port; }

std::string TestServer::host() const { return "127.0.0.1:" + std::to_string(port()); }

void TestServer::route(const std::string& path, Handler handler) {
    std::lock_guard lock(_impl->mutex);
    _impl->routes[path] = std::move(handler);
}

void TestServer::route(const std::string& path, Reply reply) {
    // The reply is copied into the handler and returned as a copy on each request.
    route(path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void TestServer::route(const std::string& path, std::vector<Reply> replies) {
    if (replies.empty()) throw std::invalid_argument("no replies");
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    route(path, [replies = std::move(replies), next](const RecordedRequest&) {
        // fetch_add is atomic, and min holds the last index: with three replies, requests 1 to 3
        // get replies 0 to 2, and every later one gets reply 2.
        return replies[std::min(next->fetch_add(1), replies.size() - 1)];
    });
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->recorded;
}

std::vector<RecordedRequest> TestServer::requests(std::string_view path) const {
    std::lock_guard lock(_impl->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : _impl->recorded) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

void TestServer::clear_requests() {
    std::lock_guard lock(_impl->mutex);
    _impl->recorded.clear();
}

void TestServer::set_silent(bool silent) { _impl->silent = silent; }

// The counters are atomics, read without the mutex.
std::size_t TestServer::tcp_connections() const { return _impl->tcp_count; }
std::size_t TestServer::tls_handshakes() const { return _impl->tls_count; }
std::size_t TestServer::peak_open_connections() const { return _impl->peak; }
std::size_t TestServer::open_connections() const { return _impl->open; }

WssEndpoints& TestServer::wss() { return _impl->wss; }

void TestServer::close_idle_connections() {
    // A connection goes back to waiting only after its answer's write has completed here, which
    // may be after the client has read that answer and moved on: wait for every open connection
    // to be between requests, so that the one just answered is closed too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Each round posts a check onto the server thread, which closes every connection or none;
        // closed outlives the lambda's use because get() blocks until set_value. Tries again every
        // millisecond for ten seconds, then throws.
        std::promise<bool> closed;
        asio::post(*_impl->io, [impl = _impl.get(), &closed] {
            const bool all_idle = std::all_of(impl->live.begin(), impl->live.end(), [](const auto& c) { return c->idle; });
            if (all_idle) {
                for (const auto& connection : impl->live) connection->close();
            }
            closed.set_value(all_idle);
        });
        if (closed.get_future().get()) return;
        if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("test server: a connection stayed busy");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The acceptor binds port 0 and closes as it is destroyed on return, so nothing listens on the
// returned port.
unsigned short closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

}  // namespace veltrane::testing
