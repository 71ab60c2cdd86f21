#pragma once
// Every HTTPS request of the library: a JSON body sent by POST or DELETE, the parsed JSON
// reply, the three failure classes with their retries, and the HTTP session's life.

#include "veltrane/async_mutex.hpp"
#include "veltrane/cancellation.hpp"
#include "veltrane/config.hpp"
#include "veltrane/json_text.hpp"
#include "veltrane/transport/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace veltrane {

namespace http {
class Session;
}  // namespace http

class NetworkClient {
public:
    explicit NetworkClient(const ClientConfig& config);
    // Warns when the session is still open; it does not close it.
    ~NetworkClient();
    NetworkClient(const NetworkClient&) = delete;
    NetworkClient& operator=(const NetworkClient&) = delete;

    const ClientConfig& config;
    std::shared_ptr<http::Session> _session;
    AsyncMutex _session_lock;

    // The reply's JSON value (null for an empty body). Throws NetworkError with one of
    // "HTTP <status> error", "Client error: <error>", "Unexpected error: <error>".
    // Cancellation of the caller comes out unchanged.
    boost::asio::awaitable<Json> post_request(std::string url, Json payload, long retries = 0);
    boost::asio::awaitable<Json> delete_request(std::string url, Json payload, long retries = 0);
    boost::asio::awaitable<Json> _retry_request(std::string url, Json payload, long retries);
    boost::asio::awaitable<Json> _retry_delete_request(std::string url, Json payload, long retries);

    boost::asio::awaitable<void> _ensure_session();
    boost::asio::awaitable<void> close();

private:
    boost::asio::awaitable<Json> _request(http::Method method, std::string url, Json payload, long retries);
    boost::asio::awaitable<void> _back_off(http::Method method, long retries);
};

// Scoped use: opens the session, runs body(client), and always waits for close.
template <class Body>
auto with_network_client(NetworkClient& client, Body body) -> decltype(body(client)) {
    co_await client._ensure_session();
    co_return co_await run_then_close(body(client), [&client] { return client.close(); });
}

}  // namespace veltrane
