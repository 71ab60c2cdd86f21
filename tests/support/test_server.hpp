#pragma once
// An HTTPS server on 127.0.0.1 for tests, on a port of its own, with a certificate from the
// run's test CA (TestCa::trusted). It records every request and answers as the test scripts
// it, per path: a JSON or any other body, a status, a delay, a dropped connection, a body
// without length, a pause inside the body, a connection closed after the reply; or it stays
// silent. It counts TCP connections and TLS handshakes.
//
// The server runs on a thread of its own, so that a test may drive the client on its own
// io_context (or block). Handlers run on the server's thread.

#include "tests/support/wss_endpoints.hpp"
#include "veltrane/json_text.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::testing {

struct RecordedRequest {
    std::string method;  // "POST", "DELETE", ...
    std::string target;  // path and query as sent
    std::string path;    // without the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::optional<std::string> sni;  // the server name the client sent, if any
    std::size_t connection = 0;      // which TCP connection, counting from 1

    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct Reply {
    // What becomes of the connection once the reply is out.
    enum class After {
        keep_alive,      // wait for the next request
        close_notify,    // TLS close, then TCP close
        close_abruptly,  // TCP close without TLS close_notify
    };

    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // more header fields
    std::chrono::milliseconds delay{0};                        // before anything is sent
    bool drop = false;       // close the connection (abruptly) instead of replying
    bool until_eof = false;  // no Content-Length; the body ends when the connection closes abruptly
    std::chrono::milliseconds pause_in_body{0};  // send the head and half the body, pause, send the rest
    std::optional<std::string> raw;              // bytes sent verbatim instead of a composed reply
    After after = After::keep_alive;

    static Reply json(const Json& body, unsigned status = 200) {
        Reply r;
        r.status = status;
        r.body = to_json_text(body);
        return r;
    }
    static Reply text(std::string body, unsigned status = 200, std::string content_type = "text/plain") {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        r.content_type = std::move(content_type);
        return r;
    }
    static Reply dropped() {
        Reply r;
        r.drop = true;
        return r;
    }
    Reply& delayed(std::chrono::milliseconds d) {
        delay = d;
        return *this;
    }
    Reply& then(After a) {
        after = a;
        return *this;
    }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A port on 127.0.0.1 where nothing listens: bound for a moment, then freed.
unsigned short closed_port();

struct ServerOptions {
    std::vector<std::string> alt_names{"IP:127.0.0.1", "DNS:localhost"};
    // Time between accepting a connection and starting the TLS handshake.
    std::chrono::milliseconds handshake_delay{0};
    // Another CA than the trusted one, for tests of certificate verification.
    bool untrusted_ca = false;
};

class TestServer {
public:
    explicit TestServer(ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    unsigned short port() const;
    // "127.0.0.1:<port>", the form a network host is given in.
    std::string host() const;
    std::string url(std::string_view path) const { return "https://" + host() + std::string(path); }

    // Answers for a path (query ignored). Paths without a route get 404 with a JSON body.
    void route(const std::string& path, Handler handler);
    void route(const std::string& path, Reply reply);
    // One reply per request in turn; the last one repeats.
    void route(const std::string& path, std::vector<Reply> replies);

    // While silent, the server accepts connections and leaves them alone: no TLS handshake,
    // nothing read or answered, as a network that takes connections and never answers. A
    // connection still open when the silence ends is served from then on.
    void set_silent(bool silent);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view path) const;
    void clear_requests();

    std::size_t tcp_connections() const;
    std::size_t tls_handshakes() const;
    // The most connections that were open at once.
    std::size_t peak_open_connections() const;
    // Connections open now, as the server sees them: one the client closed counts until the
    // server has noticed (at its next read or write on it).
    std::size_t open_connections() const;

    // Waits until every open connection is between requests (an answer just read by the client
    // may still be finishing its write here), then closes them all without TLS close_notify.
    void close_idle_connections();

    // The WebSocket side: scripted wss:// endpoints on the same port (wss_endpoints.hpp).
    WssEndpoints& wss();

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

}  // namespace veltrane::testing
