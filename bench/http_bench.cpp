// One JSON request and reply with the local HTTPS test server, three ways: through the
// NetworkClient's pool on a kept-alive connection; on one raw Beast TLS connection that the
// benchmark holds open (the limit); and on a fresh connection per request, with its TCP
// connect and TLS handshake (what the pool saves).

#include "bench/ratio_reporter.hpp"
#include "tests/support/test_server.hpp"
#include "veltrane/transport/network_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/x509_vfy.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using veltrane::Json;
using veltrane::testing::Reply;
using veltrane::testing::TestServer;

// The shape of a directory request and a short reply.
const Json& payload() {
    static const Json body = Json::parse(
        R"({"cell": {"host": "bench-cell", "signed_message": ")" + std::string(96, 'S') +
        R"(", "message": "host=bench-cell;timestamp=1765872000"}})");
    return body;
}

TestServer& server() {
    static TestServer s;
    return s;
}

void route_once() {
    static const bool routed = [] {
        server().route("/api/check_dns_status", Reply::json(Json{{"status", "True"}, {"checked", "bench-cell"}}));
        return true;
    }();
    (void)routed;
}

using Stream = beast::ssl_stream<beast::tcp_stream>;

// A TLS connection to the server, verified as the pool verifies an address.
asio::awaitable<std::unique_ptr<Stream>> open_raw(ssl::context& tls) {
    auto stream = std::make_unique<Stream>(co_await asio::this_coro::executor, tls);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server().port());
    co_await beast::get_lowest_layer(*stream).async_connect(endpoint, asio::use_awaitable);
    beast::get_lowest_layer(*stream).socket().set_option(asio::ip::tcp::no_delay(true));
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream->native_handle()), "127.0.0.1");
    co_await stream->async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_return stream;
}

// The same exchange as the pool makes: JSON text out, whole reply in, JSON parsed.
asio::awaitable<Json> raw_exchange(Stream& stream, beast::flat_buffer& buffer) {
    bhttp::request<bhttp::string_body> request(bhttp::verb::post, "/api/check_dns_status", 11);
    request.set(bhttp::field::host, server().host());
    request.set(bhttp::field::content_type, "application/json");
    request.body() = veltrane::to_json_text(payload());
    request.prepare_payload();
    co_await bhttp::async_write(stream, request, asio::use_awaitable);
    bhttp::response<bhttp::string_body> reply;
    co_await bhttp::async_read(stream, buffer, reply, asio::use_awaitable);
    co_return Json::parse(reply.body());
}

ssl::context client_tls() {
    ssl::context tls(ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(ssl::verify_peer);
    return tls;
}

void run(asio::io_context& io, asio::awaitable<void> body) {
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

void exchange_pooled(benchmark::State& state) {
    route_once();
    asio::io_context io;
    veltrane::ClientConfig config;
    veltrane::NetworkClient client(config);
    const std::string url = server().url("/api/check_dns_status");
    run(io, [&]() -> asio::awaitable<void> {
        co_await client.post_request(url, payload());  // opens the kept-alive connection
        for (auto _ : state) benchmark::DoNotOptimize(co_await client.post_request(url, payload()));
        co_await client.close();
    }());
}

void exchange_raw(benchmark::State& state) {
    route_once();
    asio::io_context io;
    ssl::context tls = client_tls();
    run(io, [&]() -> asio::awaitable<void> {
        auto stream = co_await open_raw(tls);
        beast::flat_buffer buffer;
        co_await raw_exchange(*stream, buffer);
        for (auto _ : state) benchmark::DoNotOptimize(co_await raw_exchange(*stream, buffer));
    }());
}

void exchange_fresh_connection(benchmark::State& state) {
    route_once();
    asio::io_context io;
    ssl::context tls = client_tls();
    run(io, [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            auto stream = co_await open_raw(tls);
            beast::flat_buffer buffer;
            benchmark::DoNotOptimize(co_await raw_exchange(*stream, buffer));
            beast::get_lowest_layer(*stream).close();
        }
    }());
}

}  // namespace

BENCHMARK(exchange_raw)->Name("http_exchange/raw");
BENCHMARK(exchange_pooled)->Name("http_exchange/pooled");
BENCHMARK(exchange_fresh_connection)->Name("http_exchange/fresh_connection");

int main(int argc, char** argv) { return veltrane::bench::run_with_ratios(argc, argv); }
