/*
 * Opens a TLS connection to a URL of a given scheme. parse_url splits the URL into a Target;
 * connect then sets the certificate name check on the stream before any I/O, resolves the host
 * (skipping the lookup for a literal address and consulting an optional DnsCache), connects TCP
 * under the caller's absolute deadline and runs the client handshake. Failures become
 * ConnectError, timeouts marked timed_out, and throw_if_cancelled runs before each such error so
 * that a cancelled caller's exception takes precedence. The stream is expected to come from a
 * context such as client_tls_context's, which verifies peers against the default trust store from
 * TLS 1.2 up.
 */
#include "veltrane/transport/connector.hpp"

#include "veltrane/cancellation.hpp"
#include "veltrane/wake_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace veltrane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Returns the error code in a tuple instead of throwing, so each failure below can be classified.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ASCII case-insensitive comparison; strings of different lengths never compare equal.
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The name lookup runs on its own; the caller waits on a signal that the lookup's end, the
// deadline or the caller's cancellation wakes. A lookup cannot be cancelled per operation,
// only through its resolver, so a caller that stops waiting cancels the resolver.
struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor) : resolver(executor), wake(executor) {}
    tcp::resolver resolver;
    WakeSignal wake;
    // Tells a wake caused by the lookup's end from one caused by the deadline or by cancellation.
    bool finished = false;
    error_code ec;
    tcp::resolver::results_type results;
};

asio::awaitable<std::vector<tcp::endpoint>> resolve(const Target& target, Clock::time_point deadline,
                                                    DnsCache* cache) {
    // For a Target from parse_url the port is already digits in 1..65535, so the conversion cannot
    // fail or overflow.
    const auto port = static_cast<unsigned short>(std::stoul(target.port));
    // A literal address needs no lookup and never touches the cache.
    if (target.host_is_ip) co_return std::vector<tcp::endpoint>{{asio::ip::make_address(target.host), port}};

    // The key includes the port because the stored endpoints carry it: "host:443" and "host:8443"
    // are separate entries.
    const std::string key = target.host + ":" + target.port;
    if (cache != nullptr) {
        if (const auto* cached = cache->find(key)) co_return *cached;
    }
    // The Lookup is shared with the completion handler, so it outlives this coroutine when the
    // coroutine leaves first on timeout or cancellation, and the late handler still writes into a
    // live object.
    const auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    lookup->resolver.async_resolve(target.host, target.port,
                                   [lookup](const error_code& ec, tcp::resolver::results_type results) {
                                       lookup->finished = true;
                                       lookup->ec = ec;
                                       lookup->results = std::move(results);
                                       lookup->wake.wake();
                                   });
    co_await lookup->wake.wait(deadline);
    // Not finished means the deadline or a cancellation ended the wait; the cancellation check
    // decides which of the two is reported.
    if (!lookup->finished) {
        lookup->resolver.cancel();
        co_await throw_if_cancelled();
        throw ConnectError("Timed out resolving " + target.host, NetworkFailure::timed_out);
    }
    // Checked again after a finished lookup, so a cancellation that arrived alongside the result
    // still wins.
    co_await throw_if_cancelled();
    if (lookup->ec) throw ConnectError("Cannot resolve " + target.host + ": " + lookup->ec.message());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : lookup->results) endpoints.push_back(entry.endpoint());
    // Only successful results are cached; a failed or timed-out lookup is tried afresh on the next
    // call.
    if (cache != nullptr) cache->store(key, endpoints);
    co_return endpoints;
}

// An address is checked against the certificate's IP address entries and sends no server
// name; a name is checked against the DNS entries and sent as SNI. A check that OpenSSL
// refuses to set up ends the attempt: a connection without it would accept any name.
void expect_peer(SSL* ssl, const Target& target) {
    if (target.host_is_ip) {
        // parse_url has already removed an IPv6 address's brackets, so the plain textual form is
        // what is passed here.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1) {
            throw ConnectError("Cannot check the certificate of " + target.endpoint() + ": unusable address form",
                               NetworkFailure::other);
        }
        return;
    }
    if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1 || SSL_set1_host(ssl, target.host.c_str()) != 1) {
        throw ConnectError("Cannot check the certificate of " + target.endpoint() + ": unusable host name",
                           NetworkFailure::other);
    }
}

}  // namespace

// A host containing ':' is an IPv6 address and is bracketed so the port separator stays
// unambiguous: "::1" with "443" gives "[::1]:443".
std::string Target::endpoint() const {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// Checks run in order: the scheme, compared case-insensitively; no blank or control byte anywhere;
// then the fragment is dropped and the authority is split from the path at the first '/' or '?'.
Target parse_url(std::string_view url, std::string_view scheme_name) {
    const auto invalid = [&](const std::string& why) {
        return ConnectError("Invalid URL " + std::string(url) + ": " + why, NetworkFailure::other);
    };
    const std::string scheme = std::string(scheme_name) + "://";
    if (url.size() < scheme.size() || !iequals(url.substr(0, scheme.size()), scheme)) {
        throw invalid("only " + std::string(scheme_name) + " URLs are supported");
    }
    // Refusing every byte up to 0x20 and DEL keeps spaces, tabs and line breaks out of every part
    // of the Target.
    if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
        throw invalid("blank or control character");
    }
    std::string_view rest = url.substr(scheme.size());
    rest = rest.substr(0, rest.find('#'));
    const auto slash = rest.find_first_of("/?");
    Target t;
    t.authority = std::string(rest.substr(0, slash));
    t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (t.path.front() == '?') t.path.insert(0, "/");
    // Any authority containing '@' is refused, so no user information is carried.
    if (t.authority.empty() || t.authority.find('@') != std::string::npos) throw invalid("bad host");

    std::string_view port;
    const std::string_view authority = t.authority;
    // A bracketed host is an IPv6 literal; the brackets are dropped and only ':' and a port may
    // follow ']'.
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
        // Without brackets the first ':' starts the port, so an unbracketed IPv6 address fails the
        // host or port check: "fe80::1" leaves port ":1".
        const auto colon = authority.find(':');
        t.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (t.host.empty()) throw invalid("bad host");
    // No port means 443; "h:" also lands here because the text after ':' is empty.
    if (port.empty()) {
        t.port = "443";
    } else {
        // The five-digit limit keeps stoul in range before the 1..65535 test, which refuses "0"
        // and "70000".
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
            throw invalid("bad port");
        }
        t.port = std::string(port);
    }
    // make_address decides host_is_ip; names are lower-cased so that SNI, the certificate check
    // and the DNS cache key all see one form.
    error_code ec;
    asio::ip::make_address(t.host, ec);
    t.host_is_ip = !ec;
    if (!t.host_is_ip) {
        std::transform(t.host.begin(), t.host.end(), t.host.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    return t;
}

// An entry at or past its expiry counts as absent but stays in the map until store overwrites it.
const std::vector<tcp::endpoint>* DnsCache::find(const std::string& key) const {
    const auto it = _entries.find(key);
    if (it == _entries.end() || Clock::now() >= it->second.first) return nullptr;
    return &it->second.second;
}

void DnsCache::store(const std::string& key, std::vector<tcp::endpoint> endpoints) {
    // Each store restarts the entry's lifetime at now plus the cache's ttl.
    _entries[key] = {Clock::now() + _ttl, std::move(endpoints)};
}

// Verification uses OpenSSL's default trust locations; TLS 1.0 and 1.1 are refused.
ssl::context client_tls_context() {
    ssl::context tls(ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    return tls;
}

asio::awaitable<void> connect(TlsStream& stream, const Target& target, Clock::time_point deadline, DnsCache* cache) {
    const std::string where = target.endpoint();
    SSL* ssl = stream.native_handle();
    // The name check is set before any network traffic, so it is in place for the handshake and a
    // host OpenSSL cannot use fails at once.
    expect_peer(ssl, target);

    const auto endpoints = co_await resolve(target, deadline, cache);
    auto& lowest = beast::get_lowest_layer(stream);
    // One absolute deadline bounds both connecting and the handshake; async_connect tries each
    // resolved endpoint in turn until one connects.
    lowest.expires_at(deadline);
    auto [connect_ec, connected] = co_await lowest.async_connect(endpoints, use_tuple);
    if (connect_ec) {
        co_await throw_if_cancelled();
        if (connect_ec == beast::error::timeout) throw ConnectError("Timed out connecting to " + where, NetworkFailure::timed_out);
        throw ConnectError("Cannot connect to " + where + ": " + connect_ec.message());
    }
    error_code ignored;
    // Disabling Nagle's algorithm is best effort; a failure to set it is ignored.
    lowest.socket().set_option(tcp::no_delay(true), ignored);

    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (handshake_ec) {
        co_await throw_if_cancelled();
        if (handshake_ec == beast::error::timeout) throw ConnectError("Timed out in the TLS handshake with " + where, NetworkFailure::timed_out);
        // When the certificate check is what failed, its verify result names the reason, which is
        // reported in place of the handshake's error message.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            throw ConnectError("TLS handshake with " + where + " failed: certificate verify failed: " +
                               X509_verify_cert_error_string(verify));
        }
        throw ConnectError("TLS handshake with " + where + " failed: " + handshake_ec.message());
    }
    // Clears the deadline so that it does not cut off the stream's later reads and writes.
    lowest.expires_never();
}

}  // namespace veltrane::net
