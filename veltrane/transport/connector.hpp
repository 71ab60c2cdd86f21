#pragma once
// The one way the library opens a TLS connection, for HTTPS and for secure WebSockets alike:
// the URL's host and port, name resolution through a cache, TCP connect, TLS with
// certificate and host-name verification, all under one deadline and cancellable by the
// caller. Internal to the transport (http_pool.cpp, http_exchange.cpp, websocket.cpp).

#include "veltrane/errors.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::net {

using Clock = std::chrono::steady_clock;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Where a URL points.
struct Target {
    std::string host;       // an IP address without brackets, or a name in lower case
    std::string port;
    std::string authority;  // as written in the URL, for the Host header
    std::string path;       // origin form: path and query
    bool host_is_ip = false;
    // "host:port", with brackets around an IPv6 address: the pool's key and the failure texts' name.
    std::string endpoint() const;
};

// A URL that cannot be sent, or a connection that could not be opened: name resolution,
// TCP, TLS (the text says which and why), or the deadline. Callers turn it into their own
// failure class; failure() tells a passed deadline and a URL that cannot be sent (other)
// from a connection that could not be made.
class ConnectError : public std::runtime_error {
public:
    explicit ConnectError(const std::string& text, NetworkFailure failure = NetworkFailure::connection)
        : std::runtime_error(text), _failure(failure) {}
    NetworkFailure failure() const noexcept { return _failure; }

private:
    NetworkFailure _failure;
};

// Parses "<scheme>://host[:port]/path?query" (scheme without "://", compared without case).
// Throws ConnectError "Invalid URL <url>: <why>".
Target parse_url(std::string_view url, std::string_view scheme);

// Resolved addresses kept for a while, per host and port. Used from one executor.
class DnsCache {
public:
    explicit DnsCache(Clock::duration ttl) : _ttl(ttl) {}
    const std::vector<boost::asio::ip::tcp::endpoint>* find(const std::string& key) const;
    void store(const std::string& key, std::vector<boost::asio::ip::tcp::endpoint> endpoints);
    void clear() { _entries.clear(); }

private:
    Clock::duration _ttl;
    std::map<std::string, std::pair<Clock::time_point, std::vector<boost::asio::ip::tcp::endpoint>>> _entries;
};

// A client TLS context: OpenSSL's default verify paths, peer verification, TLS 1.2 at least.
boost::asio::ssl::context client_tls_context();

// Opens the stream to the target before the deadline: resolve (through the cache when one is
// given), connect, TLS handshake with the host name (or address) checked against the
// certificate. Throws ConnectError; cancellation of the caller, also during the name
// lookup, comes out as system_error(operation_aborted).
boost::asio::awaitable<void> connect(TlsStream& stream, const Target& target, Clock::time_point deadline,
                                     DnsCache* cache = nullptr);

}  // namespace veltrane::net
