// One HTTPS request and its reply: the write, the interim replies, the final reply under the
// deadlines and the size limit, the resend rule and the failure texts.

#include "veltrane/transport/http_exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace veltrane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The network's largest replies are the cell and agent lists: a few hundred bytes per entry,
// some megabytes for a directory of ten thousand cells. Parsed JSON can take some thirty
// times its text (a reply of empty arrays), so 8 MiB keeps one reply below a few hundred MB.
constexpr std::uint64_t max_reply_body = 8u << 20;
// Resends of one request after kept-alive connections turned out closed by the server.
constexpr int max_resends = 3;

bool closed_by_peer(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted || ec == ssl::error::stream_truncated ||
           ec == bhttp::error::end_of_stream;
}

}  // namespace

net::Target https_target(std::string_view url) {
    try {
        return net::parse_url(url, "https");
    } catch (const net::ConnectError& e) {
        throw TransportError(e.what(), e.failure());
    }
}

Exchange::Exchange(Method method, net::Target target, std::string body, const PoolSettings& settings)
    : _method(method),
      _settings(settings),
      _total_deadline(Clock::now() + settings.total_timeout),
      _target(std::move(target)),
      _message(method == Method::post ? bhttp::verb::post : bhttp::verb::delete_, _target.path, 11) {
    _message.set(bhttp::field::host, _target.authority);
    _message.set(bhttp::field::user_agent, "veltrane");
    _message.set(bhttp::field::accept, "application/json");
    _message.set(bhttp::field::content_type, "application/json");
    _message.body() = std::move(body);
    _message.prepare_payload();
}

void Watchdog::start(Clock::time_point total_deadline) {
    ++_attempt;
    _watching = true;
    _expired = false;
    _total_deadline = total_deadline;
    _read_deadline = Clock::time_point::max();
    _arm(total_deadline);
}

void Watchdog::reading(Clock::duration read_timeout) {
    _read_deadline = Clock::now() + read_timeout;
    // Later deadlines wait for the timer to fire and re-arm it; only an earlier one re-arms now.
    if (_deadline() < _armed_at) _arm(_deadline());
}

void Watchdog::stop() {
    _watching = false;
    _timer.cancel();
}

void Watchdog::_arm(Clock::time_point at) {
    _armed_at = at;
    _timer.expires_at(at);
    // The connection, and this watchdog with it, may be gone when a cancelled wait completes.
    _timer.async_wait([weak = weak_from_this(), attempt = _attempt](const error_code& ec) {
        const auto self = weak.lock();
        if (ec || !self || !self->_watching || self->_attempt != attempt) return;
        if (Clock::now() < self->_deadline()) {
            self->_arm(self->_deadline());
            return;
        }
        // Closed rather than cancelled: an operation of the TLS layer may be between two reads
        // of the socket, and must find it closed. A connection that timed out is dropped anyway.
        self->_expired = true;
        self->_stream.close();
    });
}

asio::awaitable<Outcome> Exchange::attempt(Connection& c) {
    Outcome out;
    Watchdog& watchdog = *c.watchdog;
    watchdog.start(_total_deadline);
    struct Stop {
        Watchdog& watchdog;
        ~Stop() { watchdog.stop(); }
    } stop{watchdog};
    // A deadline that passed cancels the socket's operations: tell that from any other failure.
    const auto failure = [&](const error_code& ec) { return watchdog.expired() ? beast::error::timeout : ec; };

    auto [write_ec, written] = co_await bhttp::async_write(c.stream, _message, use_tuple);
    if (write_ec) {
        out.ec = failure(write_ec);
        out.in_write = true;
        co_return out;
    }

    // Interim replies (1xx other than 101) come before the final one and are skipped, under
    // the same deadlines.
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    bool ended_by_close = false;  // the body ran to the end of the connection
    for (;;) {
        parser.emplace();
        parser->body_limit(max_reply_body);
        // Header and body in one go when both are in: otherwise every reply takes a second
        // read that finds its body already buffered.
        parser->eager(true);
        while (!parser->is_done()) {
            watchdog.reading(_settings.read_timeout);
            auto [ec, parsed] = co_await bhttp::async_read_some(c.stream, c.buffer, *parser, use_tuple);
            if (parsed > 0 || c.buffer.size() > 0) out.reply_started = true;
            if (ec == ssl::error::stream_truncated && parser->is_header_done() && !parser->chunked() &&
                !parser->content_length()) {
                // A body that runs to the end of the connection, ended without a TLS
                // close_notify: the reply is complete as far as HTTP can tell, so take it.
                parser->put_eof(ec);
                ended_by_close = true;
            }
            if (ec) {
                out.ec = failure(ec);
                co_return out;
            }
        }
        const unsigned status = parser->get().result_int();
        if (status < 100 || status >= 200 || status == 101) break;
    }
    c.reused = true;
    auto& reply = parser->get();
    out.reply.status = reply.result_int();
    out.reply.body = std::move(reply.body());
    out.keep_alive = !ended_by_close && parser->keep_alive() && c.buffer.size() == 0;
    co_return out;
}

// A kept-alive connection may have been closed by the server while it sat idle, with the
// close still on its way when the request went out. Sending again on a new connection is safe
// only where the server cannot have acted on the request: it was not written whole, or it is
// a DELETE, which a second time changes nothing more. A request that went out and met a close
// before any reply byte may have been carried out: that is a transport failure, and the
// caller's retry policy decides. A connection's first request is never resent, nor one that
// saw part of a reply or timed out.
bool Exchange::may_resend(const Connection& connection, const Outcome& outcome) {
    const bool not_acted_on = outcome.in_write || _method == Method::delete_;
    if (connection.reused && !outcome.reply_started && closed_by_peer(outcome.ec) && not_acted_on &&
        _resends < max_resends && Clock::now() < _total_deadline) {
        ++_resends;
        return true;
    }
    return false;
}

void Exchange::fail(const Outcome& outcome) const {
    const std::string where = _target.endpoint();
    if (outcome.ec == beast::error::timeout) {
        if (Clock::now() >= _total_deadline) {
            throw TransportError("Request to " + where + " timed out after " +
                                     std::to_string(_settings.total_timeout.count()) + " ms",
                                 NetworkFailure::timed_out);
        }
        throw TransportError(
            "No reply data from " + where + " for " + std::to_string(_settings.read_timeout.count()) + " ms",
            NetworkFailure::timed_out);
    }
    if (outcome.in_write) {
        throw TransportError("Sending the request to " + where + " failed: " + outcome.ec.message());
    }
    if (!outcome.reply_started && closed_by_peer(outcome.ec)) {
        throw TransportError("Server " + where + " closed the connection without a reply");
    }
    if (outcome.ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
        const bool too_large = outcome.ec == bhttp::error::body_limit;
        throw TransportError("Invalid HTTP reply from " + where + ": " + outcome.ec.message(),
                             too_large ? NetworkFailure::reply_too_large : NetworkFailure::invalid_reply);
    }
    throw TransportError("Reading the reply from " + where + " failed: " + outcome.ec.message());
}

}  // namespace veltrane::http
