#include "veltrane/transport/network_client.hpp"

#include "veltrane/errors.hpp"
#include "veltrane/failure_result.hpp"
#include "veltrane/logging.hpp"
#include "veltrane/transport/back_off.hpp"
#include "veltrane/transport/http_pool.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

namespace veltrane {

namespace asio = boost::asio;

namespace {

// The longest close() waits for the session's connections to be let go.
constexpr std::chrono::milliseconds release_bound{100};

}  // namespace

NetworkClient::NetworkClient(const ClientConfig& cfg) : config(cfg) {}

NetworkClient::~NetworkClient() {
    if (_session && !_session->closed()) {
        log().warn(
            "NetworkClient was destroyed while its HTTP session was still open: the session was not properly "
            "closed. Use the client in a scope (with_network_client) or call close() explicitly.");
    }
}

asio::awaitable<void> NetworkClient::_ensure_session() {
    if (_session && !_session->closed()) co_return;
    const auto guard = co_await _session_lock.lock();
    // Another request may have opened a session while this one waited for the lock.
    if (_session && !_session->closed()) co_return;
    http::PoolSettings settings;
    settings.total_timeout = config.timeout;
    settings.read_timeout = config.timeout;
    _session = http::Session::create(co_await asio::this_coro::executor, settings);
    log().debug("Created new HTTP session");
}

asio::awaitable<void> NetworkClient::close() {
    if (!_session || _session->closed()) co_return;
    const auto session = _session;
    session->close();
    // Idle connections are closed at once; requests in flight and connections being opened
    // let go of theirs as soon as they see their sockets closed, which takes a few turns of
    // the loop. The bound is for a name lookup, which a close does not interrupt. Cleanup,
    // not an operation to abandon: a cancelled caller ends the wait early but the session is
    // still forgotten.
    co_await run_despite_cancellation(
        [&session] { return session->released(std::chrono::steady_clock::now() + release_bound); });
    log().debug("Closed HTTP session");
    // A request during the wait may already have opened the next session.
    if (_session == session) _session.reset();
}

asio::awaitable<Json> NetworkClient::post_request(std::string url, Json payload, long retries) {
    co_return co_await _request(http::Method::post, std::move(url), std::move(payload), retries);
}

asio::awaitable<Json> NetworkClient::delete_request(std::string url, Json payload, long retries) {
    co_return co_await _request(http::Method::delete_, std::move(url), std::move(payload), retries);
}

asio::awaitable<Json> NetworkClient::_retry_request(std::string url, Json payload, long retries) {
    co_await _back_off(http::Method::post, retries);
    co_return co_await post_request(std::move(url), std::move(payload), retries + 1);
}

asio::awaitable<Json> NetworkClient::_retry_delete_request(std::string url, Json payload, long retries) {
    co_await _back_off(http::Method::delete_, retries);
    co_return co_await delete_request(std::move(url), std::move(payload), retries + 1);
}

asio::awaitable<void> NetworkClient::_back_off(http::Method method, long retries) {
    const double delay = net::back_off_delay(config.retry_delay, config.max_retry_delay, retries);
    log().info("Retrying {} request in {}s (attempt {})", http::method_name(method), float_text(delay), retries + 1);
    co_await net::wait_seconds(delay);
}

asio::awaitable<Json> NetworkClient::_request(http::Method method, std::string url, Json payload, long retries) {
    if (!_session || _session->closed()) co_await _ensure_session();
    const auto session = _session;

    enum class Failure { none, transport, other } failure = Failure::none;
    NetworkFailure transport_failure = NetworkFailure::connection;
    std::string detail;
    http::Reply reply = co_await failure_as_result<http::TransportError>(
        [&] { return session->request(method, url, to_json_text(payload)); },
        [&](const http::TransportError& e) {
            failure = Failure::transport;
            transport_failure = e.failure();
            detail = e.what();
        },
        [&](const std::exception& e) {
            failure = Failure::other;
            detail = e.what();
        },
        // Not Reply{}: g++ 12 frees garbage for a braced aggregate temporary handed to a
        // coroutine inside co_await.
        http::Reply());

    const bool may_retry = retries < config.max_retries;
    // Plain if/else: g++ 12 miscompiles co_await inside a conditional expression.
    const auto retry = [&]() -> asio::awaitable<Json> {
        if (method == http::Method::post) co_return co_await _retry_request(url, std::move(payload), retries);
        co_return co_await _retry_delete_request(url, std::move(payload), retries);
    };

    if (failure == Failure::none && reply.status >= 400) {
        log().error("HTTP error {} for URL: {}", reply.status, log_value(url));
        if (reply.status >= 500 && may_retry) co_return co_await retry();
        throw NetworkError("HTTP " + std::to_string(reply.status) + " error", NetworkFailure::http_status);
    }
    NetworkFailure unexpected = NetworkFailure::other;
    if (failure == Failure::none) {
        try {
            co_return reply.body.empty() ? Json() : parse_json(reply.body);
        } catch (const std::exception& e) {
            failure = Failure::other;
            unexpected = NetworkFailure::invalid_reply;
            detail = e.what();
        }
    }
    if (failure == Failure::transport) {
        log().error("Client error for URL {}: {}", log_value(url), log_value(detail));
        if (may_retry) co_return co_await retry();
        throw NetworkError("Client error: " + detail, transport_failure);
    }
    log().error("Unexpected error for URL {}: {}", log_value(url), log_value(detail));
    throw NetworkError("Unexpected error: " + detail, unexpected);
}

}  // namespace veltrane
