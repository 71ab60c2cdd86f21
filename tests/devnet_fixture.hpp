#pragma once
// A devnet on 127.0.0.1 for tests, on a free port and a thread of its own, with a data folder
// that outlives restarts of the service; and a raw HTTPS and WSS client that shows status and
// body, for the requests that the client library would never send.

#include "tests/support/exchange_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/devnet/devnet.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/cell/sync.hpp"
#include "veltrane/crypto/bip39.hpp"
#include "veltrane/crypto/signature.hpp"
#include "veltrane/json_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::testing {

class DevnetRunner {
public:
    // Starts a devnet on the folder (port 0 picks a free one; a restart may name the old port).
    explicit DevnetRunner(const std::filesystem::path& folder, unsigned short port = 0,
                          std::chrono::milliseconds answer_wait = std::chrono::seconds(3)) {
        devnet::DevnetOptions options;
        options.data_folder = folder;
        options.listen_host = "127.0.0.1";
        options.port = port;
        options.answer_wait = answer_wait;
        options.queue_limit = 5;
        options.clock = [offset = _offset] { return static_cast<std::int64_t>(std::time(nullptr)) + offset->load(); };
        _service = std::make_unique<devnet::Devnet>(options);
        ::setenv("SSL_CERT_FILE", _service->ca_file().c_str(), 1);
        ::setenv("SSL_CERT_DIR", folder.c_str(), 1);
        _thread = std::thread([this] { _service->run(); });
    }
    ~DevnetRunner() {
        _service->stop();
        _thread.join();
    }
    unsigned short port() const { return _service->port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    const std::filesystem::path& ca_file() const { return _service->ca_file(); }
    // Moves the service's clock.
    void shift_clock(std::int64_t seconds) { *_offset += seconds; }

private:
    std::shared_ptr<std::atomic<std::int64_t>> _offset = std::make_shared<std::atomic<std::int64_t>>(0);
    std::unique_ptr<devnet::Devnet> _service;
    std::thread _thread;
};

struct Identity {
    PKey private_key;
    std::string public_pem;
    std::string private_pem;
    std::string mnemonic;
    std::string host;  // once registered
};

inline Identity fresh_identity() {
    for (;;) {
        Identity id;
        id.mnemonic = bip39::generate_mnemonic();
        auto derived = BaseClient::derive_keys_from_mnemonic(id.mnemonic);
        if (!derived) continue;  // a digest outside the scalar range, almost never
        id.private_key = std::move(derived->private_key);
        id.public_pem = derived->public_pem;
        id.private_pem = derived->private_pem;
        return id;
    }
}

inline std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// {"host", "signed_message", "message"} signed with the key, at `time`.
inline Json auth_record(const Identity& id, std::int64_t time, const PKey* signer = nullptr) {
    const std::string message = "host=" + id.host + ";timestamp=" + std::to_string(time);
    return Json{{"host", id.host},
                {"signed_message", ecdsa_sign_base64(signer ? *signer : id.private_key, message)},
                {"message", message}};
}

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
    Json json() const { return Json::parse(body, nullptr, false); }
};

namespace detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

inline asio::ssl::context client_tls(const std::filesystem::path& ca) {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(ca.string());
    tls.set_verify_mode(asio::ssl::verify_peer);
    return tls;
}
}  // namespace detail

// One HTTPS request with a raw body; the answer's status and body.
inline HttpAnswer raw_request(const DevnetRunner& net, const std::string& method, const std::string& path,
                              const std::string& body) {
    using namespace detail;
    asio::io_context io;
    auto tls = client_tls(net.ca_file());
    auto exchange = [&]() -> asio::awaitable<HttpAnswer> {
        beast::ssl_stream<beast::tcp_stream> stream(io, tls);
        tcp::resolver resolver(io);
        auto endpoints = co_await resolver.async_resolve("127.0.0.1", std::to_string(net.port()), asio::use_awaitable);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
        co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        beast::http::request<beast::http::string_body> request{beast::http::string_to_verb(method), path, 11};
        request.set(beast::http::field::host, "127.0.0.1");
        request.set(beast::http::field::content_type, "application/json");
        request.body() = body;
        request.prepare_payload();
        // A refusal may come before the body is sent whole; the answer is read all the same.
        co_await beast::http::async_write(stream, request, use_tuple);
        beast::flat_buffer buffer;
        beast::http::response_parser<beast::http::string_body> parser;
        parser.body_limit(16 << 20);
        auto [ec, n] = co_await beast::http::async_read(stream, buffer, parser, use_tuple);
        if (ec) co_return HttpAnswer{0, ec.message()};
        co_return HttpAnswer{parser.get().result_int(), parser.get().body()};
    };
    auto future = asio::co_spawn(io, exchange, asio::use_future);
    io.run_for(std::chrono::seconds(15));
    return future.get();
}

inline HttpAnswer post(const DevnetRunner& net, const std::string& path, const Json& body, const std::string& method = "POST") {
    return raw_request(net, method, path, to_json_text(body));
}

// Opens a WebSocket, sends the first message, and collects the text messages that arrive
// within `listen`, until the server closes. `close_code` receives the server's close code.
inline std::vector<std::string> websocket_exchange(const DevnetRunner& net, const std::string& path, const std::string& first,
                                                   std::chrono::milliseconds listen, int* close_code = nullptr) {
    using namespace detail;
    asio::io_context io;
    auto tls = client_tls(net.ca_file());
    std::vector<std::string> received;
    auto session = std::make_shared<beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(io, tls);
    auto exchange = [&]() -> asio::awaitable<void> {
        tcp::resolver resolver(io);
        auto endpoints = co_await resolver.async_resolve("127.0.0.1", std::to_string(net.port()), asio::use_awaitable);
        co_await beast::get_lowest_layer(*session).async_connect(endpoints, asio::use_awaitable);
        co_await session->next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        beast::get_lowest_layer(*session).expires_never();
        co_await session->async_handshake("127.0.0.1", path, asio::use_awaitable);
        session->text(true);
        co_await session->async_write(asio::buffer(first), asio::use_awaitable);
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await session->async_read(buffer, use_tuple);
            if (ec) {
                if (close_code && ec == beast::websocket::error::closed) *close_code = session->reason().code;
                co_return;
            }
            received.push_back(beast::buffers_to_string(buffer.data()));
        }
    };
    auto future = asio::co_spawn(io, exchange, asio::use_future);
    io.run_for(listen);
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        beast::get_lowest_layer(*session).close();
        io.restart();
        io.run_for(std::chrono::seconds(2));
    }
    return received;
}

// Closes a live sync sequence (no pull pending) and the cells' sessions on the loop: what must
// happen before they are destroyed.
inline void close_on_loop(boost::asio::io_context& io, SyncSequence& operations, const std::vector<Cell*>& cells) {
    auto closing = [&]() -> boost::asio::awaitable<void> {
        co_await operations.close();
        for (Cell* cell : cells) co_await cell->close();
    };
    auto closed = boost::asio::co_spawn(io, closing(), boost::asio::use_future);
    finish(io, closed);
}

}  // namespace veltrane::testing
