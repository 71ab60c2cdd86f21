// The WebSocket side of the test server. The one translation unit of the test support that
// instantiates the WebSocket server templates.

#include "tests/support/wss_endpoints.hpp"

#include "tests/support/wss_upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <deque>

namespace veltrane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// One WebSocket over a connection's TLS stream, which it refers to but does not own;
// serve_websocket and read_on share it, and send() reaches it through a weak_ptr in open_sessions.
struct Session {
    // The timer uses the stream's executor, so its waits and cancels run on the server's
    // io_context.
    explicit Session(TlsStream& tls) : ws(tls), wake(tls.get_executor()) {}
    websocket::stream<TlsStream&> ws;
    asio::steady_timer wake;  // cancelled when the reader ends or a message is sent
    std::atomic<bool> reading{false};  // also read by send() on the test's thread
    std::deque<std::string> outbox;  // sent by the test, not yet written; under Impl::mutex
};

}  // namespace

// mutex guards every member and each Session's outbox; changed is notified after each change so
// wait_for can test again.
struct WssEndpoints::Impl {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, std::vector<WssScript>> scripts;
    std::map<std::string, std::size_t> served;  // connections so far, per path
    std::vector<std::shared_ptr<WssConnectionRecord>> records;
    std::vector<std::pair<std::string, std::weak_ptr<Session>>> open_sessions;  // that answer pings

    // Applies a change under the lock and notifies after unlocking, so every waiter re-tests after
    // each change.
    template <class Change>
    void update(Change change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }

    // Copies the records for one path; the caller must hold mutex.
    std::vector<WssConnectionRecord> snapshot(std::string_view path) const {
        std::vector<WssConnectionRecord> out;
        for (const auto& r : records) {
            if (r->path == path) out.push_back(*r);
        }
        return out;
    }
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

void record_close(WssEndpoints::Impl& impl, WssConnectionRecord& record, const Session& s, const boost::system::error_code& ec) {
    // Only a close frame from the client stores a code; a reset or timeout leaves close_code
    // unchanged.
    if (ec == websocket::error::closed) impl.update([&] { record.close_code = s.ws.reason().code; });
}

// Records each client message until a read fails; then clears reading and cancels wake, so the
// waits in serve_websocket see that the reader has ended.
asio::awaitable<void> read_on(std::shared_ptr<Session> s, WssEndpoints::Impl& impl,
                              std::shared_ptr<WssConnectionRecord> record) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [ec, n] = co_await s->ws.async_read(buffer, use_tuple);
        if (ec) {
            record_close(impl, *record, *s, ec);
            break;
        }
        impl.update([&] { record->messages.push_back(beast::buffers_to_string(buffer.data())); });
    }
    s->reading = false;
    s->wake.cancel();
}

// Answers the upgrade with a plain status instead of 101, in the request's HTTP version, then a
// TLS shutdown limited to one second and a TCP close; a failed write does not skip the shutdown.
asio::awaitable<void> refuse(TlsStream& tls, unsigned status, unsigned version) {
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(status), version};
    response.set(bhttp::field::content_type, "text/plain");
    response.body() = "refused\n";
    response.keep_alive(false);
    response.prepare_payload();
    co_await bhttp::async_write(tls, response, use_tuple);
    beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(1));
    co_await tls.async_shutdown(use_tuple);
    beast::get_lowest_layer(tls).close();
}

}  // namespace

bool has_websocket_script(const WssEndpoints& endpoints, const std::string& path) {
    // Locks because the test thread may be replacing scripts meanwhile.
    std::lock_guard lock(endpoints._impl->mutex);
    return endpoints._impl->scripts.count(path) != 0;
}

asio::awaitable<void> serve_websocket(WssEndpoints& endpoints, TlsStream& tls, bhttp::request<bhttp::string_body> request) {
    auto& impl = *endpoints._impl;
    const std::string target(request.target());
    auto record = std::make_shared<WssConnectionRecord>();
    record->path = target.substr(0, target.find('?'));
    record->opened = std::chrono::steady_clock::now();
    WssScript script;
    // The nth connection to a path, from 0, gets scripts[n], and the last repeats: with two
    // scripts, connections 0 and 1 get 0 and 1, later ones get 1. The record is listed before the
    // handshake, so refused connections appear too.
    impl.update([&] {
        const auto& scripts = impl.scripts.at(record->path);
        const std::size_t n = impl.served[record->path]++;
        script = scripts[std::min(n, scripts.size() - 1)];
        record->refused = script.refuse_status != 0;
        impl.records.push_back(record);
    });
    // Marks the record ended on every way out of this coroutine, including early returns and
    // destruction of the suspended frame.
    struct Ended {
        WssEndpoints::Impl& impl;
        WssConnectionRecord& record;
        ~Ended() {
            impl.update([this] { record.ended = true; });
        }
    } ended{impl, *record};

    if (script.refuse_status != 0) {
        co_await refuse(tls, script.refuse_status, request.version());
        co_return;
    }

    const auto s = std::make_shared<Session>(tls);
    // Ten seconds for the handshake, no idle timeout, and the server sends no keep-alive pings.
    s->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
    s->ws.read_message_max(64u << 20);
    s->ws.text(true);
    // The record stays alive through impl.records, so the raw pointer remains valid for the
    // callback.
    s->ws.control_callback([&impl, raw = record.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) impl.update([&] { ++raw->pings; });
    });
    auto [accept_ec] = co_await s->ws.async_accept(request, use_tuple);
    if (accept_ec) co_return;

    beast::flat_buffer first;
    // Scripted pushes begin only after the client's first message has arrived.
    auto [first_ec, n] = co_await s->ws.async_read(first, use_tuple);
    if (first_ec) {
        record_close(impl, *record, *s, first_ec);
        co_return;
    }
    impl.update([&] { record->messages.push_back(beast::buffers_to_string(first.data())); });

    const auto executor = tls.get_executor();
    // Beast answers pings only while a read is pending, so these sessions get a reader of their
    // own; only they enter open_sessions and can be reached by send().
    if (script.answer_pings) {
        s->reading = true;
        // Never expires, so each wait on wake ends only by cancel.
        s->wake.expires_at(std::chrono::steady_clock::time_point::max());
        asio::co_spawn(executor, read_on(s, impl, record), asio::detached);
        impl.update([&] { impl.open_sessions.emplace_back(record->path, s); });
    }
    if (script.push_delay.count() > 0) {
        asio::steady_timer pause(executor, script.push_delay);
        co_await pause.async_wait(use_tuple);
    }
    bool sending = true;
    // Sends the whole push list push_rounds times; a failed write stops all sending and skips
    // close_after and drop_after.
    for (std::size_t round = 0; sending && round < script.push_rounds; ++round) {
        for (const auto& message : script.push) {
            auto [ec, written] = co_await s->ws.async_write(asio::buffer(message), use_tuple);
            if (ec) {
                sending = false;
                break;
            }
        }
    }
    // close_after takes precedence over drop_after.
    if (sending && script.close_after) {
        websocket::close_reason reason;
        reason.code = static_cast<std::uint16_t>(script.close_after->first);
        reason.reason = script.close_after->second;
        co_await s->ws.async_close(reason, use_tuple);
    } else if (sending && script.drop_after) {
        beast::get_lowest_layer(tls).close();
    }

    // True only while read_on is still running.
    if (s->reading) {
        // Until the client goes: what the test sends meanwhile is written in order.
        while (sending) {
            std::deque<std::string> out;
            // Takes every queued message under the lock, then writes them without holding it.
            impl.update([&] { out.swap(s->outbox); });
            for (const auto& message : out) {
                auto [ec, written] = co_await s->ws.async_write(asio::buffer(message), use_tuple);
                if (ec) {
                    sending = false;
                    break;
                }
            }
            if (!s->reading) break;
            bool waiting = false;
            // A cancel with no wait pending is lost, so the outbox is checked first; the check and
            // the start of the wait happen without yielding, so a cancel send() posts later finds
            // the wait pending.
            impl.update([&] { waiting = s->outbox.empty(); });
            if (!waiting) continue;
            s->wake.expires_at(std::chrono::steady_clock::time_point::max());
            co_await s->wake.async_wait(use_tuple);
        }
        // Returning lets serve release the connection whose stream read_on still reads, so this
        // waits until the reader has ended.
        while (s->reading) {
            s->wake.expires_at(std::chrono::steady_clock::time_point::max());
            co_await s->wake.async_wait(use_tuple);
        }
    } else if (sending && !script.close_after && !script.drop_after) {
        // Deaf: the connection stays open, unread, until the server goes.
        asio::steady_timer idle(executor, std::chrono::minutes(10));
        // Ends after ten minutes, or when the io_context is stopped.
        co_await idle.async_wait(use_tuple);
    }
}

WssEndpoints::WssEndpoints() : _impl(std::make_unique<Impl>()) {}
WssEndpoints::~WssEndpoints() = default;

void WssEndpoints::script(const std::string& path, WssScript script) { this->script(path, std::vector{std::move(script)}); }

void WssEndpoints::script(const std::string& path, std::vector<WssScript> scripts) {
    if (scripts.empty()) throw std::invalid_argument("no scripts");
    _impl->update([&] {
        _impl->scripts[path] = std::move(scripts);
        // Resets the count, so the next connection gets the first script again.
        _impl->served[path] = 0;
    });
}

// Queues the message for every open session on the path whose reader is running, pruning expired
// entries, and returns how many were reached. The timer is cancelled by posting to its executor
// rather than from this thread; sessions without answer_pings are never reached.
std::size_t WssEndpoints::send(std::string_view path, const std::string& message) {
    std::vector<std::shared_ptr<Session>> reached;
    _impl->update([&] {
        auto& open = _impl->open_sessions;
        std::erase_if(open, [](const auto& entry) { return entry.second.expired(); });
        for (const auto& [p, weak] : open) {
            auto session = weak.lock();
            if (p != path || !session || !session->reading) continue;
            session->outbox.push_back(message);
            reached.push_back(std::move(session));
        }
    });
    for (auto& session : reached) {
        asio::post(session->wake.get_executor(), [session] { session->wake.cancel(); });
    }
    return reached.size();
}

std::vector<WssConnectionRecord> WssEndpoints::connections(std::string_view path) const {
    std::lock_guard lock(_impl->mutex);
    return _impl->snapshot(path);
}

bool WssEndpoints::wait_for(std::string_view path, const std::function<bool(const std::vector<WssConnectionRecord>&)>& test,
                            std::chrono::milliseconds limit) const {
    std::unique_lock lock(_impl->mutex);
    // test runs under the mutex, at the start and after each notification, so it must not call
    // connections(); returns false if it is still false at the limit.
    return _impl->changed.wait_for(lock, limit, [&] { return test(_impl->snapshot(path)); });
}

}  // namespace veltrane::testing
