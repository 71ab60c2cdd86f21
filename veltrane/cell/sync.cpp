// Live sync: one WebSocket to the network, opened again with back-off whenever it is lost,
// and the operations pushed over it opened for the consumer.

#include "veltrane/cell/sync.hpp"

#include "veltrane/cancellation.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/errors.hpp"
#include "veltrane/failure_result.hpp"
#include "veltrane/logging.hpp"
#include "veltrane/cell/sync_operation.hpp"
#include "veltrane/cell/url_path.hpp"
#include "veltrane/transport/back_off.hpp"
#include "veltrane/transport/websocket.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

namespace veltrane {

struct SyncSequence::State {
    explicit State(BaseClient& c) : client(c) {}

    enum class Phase { not_started, running, ended };

    BaseClient& client;
    Phase phase = Phase::not_started;
    bool pulling = false;

    // Fixed at the first pull.
    std::string host;
    std::string url;
    std::string auth_text;  // the AuthRecord sent first on every connection
    const CryptoManager* crypto = nullptr;
    ws::Settings settings;
    std::optional<std::chrono::milliseconds> receive_wait;
    double retry_delay = 1.0;
    double max_retry_delay = 60.0;

    long long counter = 0;  // back-off waits since the last successful start
    std::unique_ptr<ws::Connection> connection;

    void start() {
        if (dynamic_cast<const Cell*>(&client) == nullptr) {
            throw std::invalid_argument("sync must be called from a Cell instance");
        }
        if (client.host.empty()) throw std::invalid_argument("host is required for Cell sync");
        host = client.host;
        url = "wss://" + client.network + "/sync/" + path_segment(host);
        auth_text = to_json_text(client.to_dict().to_json());
        crypto = client._crypto.get();
        settings = ws::settings_for(client.config);
        // An expired wait changes nothing, so a wait without a positive limit simply has none.
        if (client.config.timeout > std::chrono::seconds::zero()) receive_wait = client.config.timeout;
        retry_delay = client.config.retry_delay;
        max_retry_delay = client.config.max_retry_delay;
        log().info("Starting sync with {}", host);
        counter = 0;
    }

    asio::awaitable<Json> run() {
        for (;;) {
            if (!connection && !co_await open()) {
                co_await back_off();
                continue;
            }
            if (auto operation = co_await receive_operation()) co_return std::move(*operation);
            co_await back_off();
        }
    }

    // A new connection with the AuthRecord sent; false when that failed.
    asio::awaitable<bool> open() {
        co_return co_await failure_as_result<ws::WebSocketError>(
            [this] { return open_authenticated(); },
            [](const ws::WebSocketError& e) { log().error("WebSocket error: {}", e.what()); },
            [](const std::exception& e) { log().error("General error in sync: {}", e.what()); }, false);
    }

    // Opens the connection and sends the AuthRecord; a failure throws.
    asio::awaitable<bool> open_authenticated() {
        auto opened = co_await ws::Connection::open(url, settings);
        co_await opened->send(auth_text);
        connection = std::move(opened);
        log().info("Connected and authenticated to {}", host);
        counter = 0;
        co_return true;
    }

    // The next operation that opens; nothing once the connection is gone.
    asio::awaitable<std::optional<Json>> receive_operation() {
        for (;;) {
            bool closed = false;
            std::optional<std::string> failure;
            const std::optional<std::string> message = co_await failure_as_result<ws::ConnectionClosed>(
                [this] { return connection->receive(receive_wait.value_or(std::chrono::milliseconds::max())); },
                [&closed](const ws::ConnectionClosed& e) {
                    log().warn("Connection closed: {} - {}", e.code(), log_value(e.reason()));
                    closed = true;
                },
                [&failure](const std::exception& e) { failure = e.what(); }, std::optional<std::string>());
            if (closed) {
                connection.reset();
                co_return std::nullopt;
            }
            if (!failure) {
                // An expired wait leaves the connection as it is.
                if (!message) continue;
                try {
                    if (auto operation = open_operation(*message)) co_return operation;
                    continue;
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            }
            log().error("Error in receive loop: {}", *failure);
            const auto leaving = std::move(connection);
            co_await leaving->close();
            co_return std::nullopt;
        }
    }

    // The sequence is over: the connection, if any, closes.
    asio::awaitable<void> end() {
        phase = Phase::ended;
        if (const auto leaving = std::move(connection)) co_await leaving->close();
    }

    std::optional<Json> open_operation(const std::string& message) const { return open_sync_operation(crypto, message); }

    asio::awaitable<void> back_off() {
        ++counter;
        const double delay = net::back_off_delay(retry_delay, max_retry_delay, counter);
        log().info("Reconnecting in {}s", float_text(delay));
        co_await net::wait_seconds(delay);
    }
};

namespace {

asio::awaitable<Json> next_operation(std::shared_ptr<SyncSequence::State> s) {
    using Phase = SyncSequence::State::Phase;
    if (s->phase == Phase::not_started) {
        s->phase = Phase::ended;  // unless the checks pass
        s->start();
        s->phase = Phase::running;
    }
    co_return co_await s->run();
}

asio::awaitable<Json> pull(std::shared_ptr<SyncSequence::State> s) {
    using Phase = SyncSequence::State::Phase;
    if (!s || s->phase == Phase::ended) throw std::logic_error("the sync sequence has ended");
    if (s->pulling) throw std::logic_error("a pull of the sync sequence is already pending");
    s->pulling = true;
    struct Pulled {
        SyncSequence::State& s;
        ~Pulled() { s.pulling = false; }
    } pulled{*s};
    // Cancellation, the only way out after the checks: the sequence ends quietly, and the
    // cancellation that ended it must not cut the closing handshake short.
    co_return co_await run_then_close(next_operation(s), [&s] { return s->end(); }, CloseAfter::failure);
}

}  // namespace

SyncSequence::SyncSequence(BaseClient& client) : _state(std::make_shared<State>(client)) {}
SyncSequence::SyncSequence(SyncSequence&&) noexcept = default;
SyncSequence& SyncSequence::operator=(SyncSequence&&) noexcept = default;
SyncSequence::~SyncSequence() = default;

asio::awaitable<Json> SyncSequence::next() { return pull(_state); }

asio::awaitable<void> SyncSequence::close() {
    const auto s = _state;
    if (!s) co_return;
    if (s->pulling) throw std::logic_error("the sync sequence cannot close while a pull is pending");
    co_await s->end();
}

SyncSequence BaseClient::sync() { return SyncSequence(*this); }

}  // namespace veltrane
