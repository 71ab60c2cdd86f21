/*
 * Tests NetworkClient and the http::Session connection pool beneath it against a local TLS
 * TestServer. The NetworkClientTest fixture owns the loop, the server and a log capture, builds
 * clients whose configs it keeps alive, and closes every client at teardown. Calls either run to
 * completion through run_on, or start together through start_on and are driven by run_all. The
 * checks cover the request wire form, how replies and failures map to NetworkError text, failure
 * kind and log records, the retry back-off, connection reuse and limits, close and lifetime,
 * cancellation, and certificate checks. HttpPoolTest drives http::Session directly, with
 * PoolSettings small enough to reach its limits and time-outs.
 */
#include "veltrane/transport/network_client.hpp"

#include "tests/support/async_run.hpp"
#include "tests/support/cancellation.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_server.hpp"
#include "veltrane/errors.hpp"
#include "veltrane/json_text.hpp"
#include "veltrane/transport/http_pool.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace veltrane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::cancel_after;
using testing::closed_port;
using testing::eventually;
using testing::is_cancellation;
using testing::LogCapture;
using testing::Reply;
using testing::run_all;
using testing::run_on;
using testing::ServerOptions;
using testing::start_on;
using testing::TestServer;

// Defaults mean no retries, a 1 s first delay, a 60 s cap and a 10 s time-out. Tests override only
// what they probe.
ClientConfig config_with(long max_retries = 0, double retry_delay = 1.0, double max_retry_delay = 60.0,
                         std::chrono::seconds timeout = 10s) {
    ClientConfig config;
    config.max_retries = max_retries;
    config.retry_delay = retry_delay;
    config.max_retry_delay = max_retry_delay;
    config.timeout = timeout;
    return config;
}

// The ERROR and INFO records, which carry the failure classes and the retries.
std::vector<std::string> failure_records(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
        // DEBUG and WARNING records are left out, so session open and close messages never enter
        // these comparisons.
        if (r.starts_with("ERROR - ") || r.starts_with("INFO - ")) out.push_back(r);
    }
    return out;
}

// Counts records equal to the whole given text, not records that merely contain it.
std::size_t count(const LogCapture& logs, const std::string& record) {
    const auto records = logs.records();
    return static_cast<std::size_t>(std::count(records.begin(), records.end(), record));
}

class NetworkClientTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Every client is closed on the fixture's own loop, so no session is left open when the
        // client is destroyed.
        for (auto& client : _clients) run_on(io, client->close());
    }

    NetworkClient& client(ClientConfig config = config_with()) {
        // Each config lives in its own heap allocation, so the address handed to the client stays
        // fixed as the vector grows.
        _configs.push_back(std::make_unique<ClientConfig>(std::move(config)));
        _clients.push_back(std::make_unique<NetworkClient>(*_configs.back()));
        return *_clients.back();
    }

    Json post(NetworkClient& c, const std::string& path, Json payload = Json::object()) {
        // The server URL is built from path. run_on drives the request on the fixture's loop and
        // gives its reply, or lets its exception out.
        return run_on(io, c.post_request(server.url(path), std::move(payload)));
    }

    // The NetworkError text of a POST that must fail.
    std::string post_failure(NetworkClient& c, const std::string& url) {
        try {
            run_on(io, c.post_request(url, Json::object()));
        } catch (const NetworkError& e) {
            return e.what();
        }
        // Reached only when the request succeeded. Exceptions other than NetworkError propagate to
        // the test.
        ADD_FAILURE() << "no NetworkError for " << url;
        return {};
    }

    TestServer server;
    asio::io_context io;
    LogCapture logs;

private:
    std::vector<std::unique_ptr<ClientConfig>> _configs;
    std::vector<std::unique_ptr<NetworkClient>> _clients;
};

TEST_F(NetworkClientTest, PostSendsThePayloadAsJsonAndReturnsTheParsedReply) {
    server.route("/api/echo", Reply::json(Json{{"ok", true}, {"list", {1, "two"}}}));
    Json payload = Json::object();
    payload["z"] = 1;
    payload["a"] = "caf\xc3\xa9";
    payload["n"] = Json::array({1.5, nullptr});

    const Json reply = post(client(), "/api/echo", payload);

    EXPECT_EQ(reply, (Json{{"ok", true}, {"list", {1, "two"}}}));
    const auto requests = server.requests("/api/echo");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"z": 1, "a": "caf\u00e9", "n": [1.5, null]})");
    // The Host header carries the server's address and port exactly as server.host() gives them.
    EXPECT_EQ(requests[0].header("host"), server.host());
}

TEST_F(NetworkClientTest, DeleteCarriesItsPayloadAsAJsonBody) {
    server.route("/api/delete_cell", Reply::json(Json{{"status", "deleted"}}));
    const Json reply =
        run_on(io, client().delete_request(server.url("/api/delete_cell"), Json{{"host", "h1"}, {"message", "m"}}));
    EXPECT_EQ(reply, (Json{{"status", "deleted"}}));
    const auto requests = server.requests("/api/delete_cell");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"host": "h1", "message": "m"})");
}

TEST_F(NetworkClientTest, AnyJsonValueIsAResultAndAnEmptyBodyIsNull) {
    struct Case {
        unsigned status;
        std::string body;
        Json expected;
    };
    // Empty bodies on 200 and 204 give null, and any JSON value, scalars included, is the result.
    // A 201 or a 302 counts as success too and returns its body.
    const Case cases[] = {
        {200, "", nullptr},      {204, "", nullptr},         {200, "null", nullptr},
        {200, "[1, 2]", {1, 2}}, {200, "\"text\"", "text"}, {201, "0", 0},
        {302, "{}", Json::object()},
    };
    auto& c = client();
    for (const auto& k : cases) {
        server.route("/api/x", Reply::text(k.body, k.status, "application/json"));
        EXPECT_EQ(post(c, "/api/x"), k.expected) << k.status << " " << k.body;
    }
    // None of these statuses may be logged as a failure or retried.
    EXPECT_TRUE(failure_records(logs).empty());
}

TEST_F(NetworkClientTest, StatusFailuresAreRetriedOnlyForServerErrors) {
    struct Case {
        unsigned status;
        long max_retries;
        std::size_t attempts;
    };
    // 503 with no retries gives one attempt. Client errors get one attempt whatever max_retries
    // says. 502 with one retry gives two. Each attempt logs its own ERROR line.
    const Case cases[] = {{503, 0, 1}, {404, 3, 1}, {400, 1, 1}, {500, 0, 1}, {502, 1, 2}};
    for (const auto& k : cases) {
        LogCapture case_logs;
        server.clear_requests();
        server.route("/api/s", Reply::json(Json{{"detail", "no"}}, k.status));
        // A 0.01 s delay keeps the retrying cases fast.
        auto& c = client(config_with(k.max_retries, 0.01));
        const std::string url = server.url("/api/s");

        // The error names only the status; the reply's "detail" member does not appear in it.
        EXPECT_EQ(post_failure(c, url), "HTTP " + std::to_string(k.status) + " error");
        EXPECT_EQ(server.requests("/api/s").size(), k.attempts) << k.status;
        EXPECT_EQ(count(case_logs, "ERROR - HTTP error " + std::to_string(k.status) + " for URL: " + url), k.attempts);
    }
}

TEST_F(NetworkClientTest, RetriesFollowTheBackOffSequence) {
    server.route("/api/s", Reply::json(Json::object(), 500));
    const std::string url = server.url("/api/s");

    // Two retries from 0.1 s double the delay: 0.1 s, then 0.2 s, for three requests in all.
    EXPECT_EQ(post_failure(client(config_with(2, 0.1)), url), "HTTP 500 error");

    const std::string status_line = "ERROR - HTTP error 500 for URL: " + url;
    EXPECT_EQ(failure_records(logs), (std::vector<std::string>{
                                         status_line,
                                         "INFO - Retrying POST request in 0.1s (attempt 1)",
                                         status_line,
                                         "INFO - Retrying POST request in 0.2s (attempt 2)",
                                         status_line,
                                     }));
    EXPECT_EQ(server.requests("/api/s").size(), 3u);
}

TEST_F(NetworkClientTest, DeleteRetriesAreCappedAtTheLongestDelay) {
    server.route("/api/d", Reply::json(Json::object(), 503));
    const std::string url = server.url("/api/d");
    // A 0.05 s start capped at 0.1 s gives 0.05 s, 0.1 s, then min(0.2, 0.1) = 0.1 s, for four
    // requests in all.
    auto& c = client(config_with(3, 0.05, 0.1));
    try {
        run_on(io, c.delete_request(url, Json::object()));
        FAIL() << "no error";
    } catch (const NetworkError& e) {
        EXPECT_EQ(std::string(e.what()), "HTTP 503 error");
    }
    std::vector<std::string> retries;
    for (const auto& r : failure_records(logs)) {
        if (r.starts_with("INFO - ")) retries.push_back(r);
    }
    EXPECT_EQ(retries, (std::vector<std::string>{
                           "INFO - Retrying DELETE request in 0.05s (attempt 1)",
                           "INFO - Retrying DELETE request in 0.1s (attempt 2)",
                           "INFO - Retrying DELETE request in 0.1s (attempt 3)",
                       }));
    EXPECT_EQ(server.requests("/api/d").size(), 4u);
}

TEST_F(NetworkClientTest, ARetryThatSucceedsGivesItsReply) {
    // A list of replies is served one per request in turn: a 500 first, then the JSON answer to
    // the retry.
    server.route("/api/s", std::vector<Reply>{Reply::json(Json::object(), 500), Reply::json(Json{{"ok", 1}})});
    EXPECT_EQ(post(client(config_with(1, 0.01)), "/api/s"), (Json{{"ok", 1}}));
}

TEST_F(NetworkClientTest, AReplyThatIsNotJsonIsUnexpectedAndNeverRetried) {
    server.route("/api/x", Reply::text("<html>oops</html>"));
    const std::string url = server.url("/api/x");

    // Three retries are allowed, yet the server must see a single request.
    const std::string error = post_failure(client(config_with(3, 0.01)), url);

    EXPECT_TRUE(error.starts_with("Unexpected error: ")) << error;
    EXPECT_NE(error.find("parse error"), std::string::npos) << error;
    EXPECT_EQ(server.requests("/api/x").size(), 1u);
    const auto records = failure_records(logs);
    ASSERT_EQ(records.size(), 1u);
    // substr(18) drops the 18 characters of "Unexpected error: ", so the log line must carry the
    // same detail as the error.
    EXPECT_EQ(records[0], "ERROR - Unexpected error for URL " + url + ": " + error.substr(18));
}

TEST_F(NetworkClientTest, ARefusedConnectionIsAClientErrorRetriedWhileRetriesRemain) {
    // closed_port gives a port with nothing listening, so the connection is refused.
    const std::string host = "127.0.0.1:" + std::to_string(closed_port());
    const std::string url = "https://" + host + "/api/list_cells";

    const std::string error = post_failure(client(config_with(1, 0.05)), url);

    const std::string detail = "Cannot connect to " + host + ": Connection refused";
    EXPECT_EQ(error, "Client error: " + detail);
    // A refused connection goes through the retry policy: two ERROR lines around one retry INFO.
    EXPECT_EQ(failure_records(logs), (std::vector<std::string>{
                                         "ERROR - Client error for URL " + url + ": " + detail,
                                         "INFO - Retrying POST request in 0.05s (attempt 1)",
                                         "ERROR - Client error for URL " + url + ": " + detail,
                                     }));
}

TEST_F(NetworkClientTest, TransportFailuresAreClientErrors) {
    struct Case {
        const char* name;
        Reply reply;
        std::string detail_part;
    };
    // The headers go out at once, then the body pauses for 2500 ms, beyond the 1 s time-out used
    // below.
    Reply no_reply_data = Reply::json(Json{{"long", std::string(64, 'x')}});
    no_reply_data.pause_in_body = 2500ms;
    Reply garbage;
    garbage.raw = "this is not HTTP\r\n\r\n";
    const Case cases[] = {
        {"dropped", Reply::dropped(), "closed the connection without a reply"},
        {"slow", Reply::json(Json::object()).delayed(2500ms), "timed out"},
        {"stalls in body", no_reply_data, "timed out"},
        {"not HTTP", garbage, "Invalid HTTP reply"},
    };
    for (const auto& k : cases) {
        server.clear_requests();
        server.route("/api/t", k.reply);
        // One-second time-out and zero retries, so each case fails on its first attempt.
        const std::string error = post_failure(client(config_with(0, 1.0, 60.0, 1s)), server.url("/api/t"));
        EXPECT_TRUE(error.starts_with("Client error: ")) << k.name << ": " << error;
        EXPECT_NE(error.find(k.detail_part), std::string::npos) << k.name << ": " << error;
        // Never resent: the connection was new.
        EXPECT_EQ(server.requests("/api/t").size(), 1u) << k.name;
    }
}

// What a caller that answers each failure its own way reads off the error.
TEST_F(NetworkClientTest, EachNetworkErrorTellsWhatFailed) {
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // none: nothing listens at the address
        NetworkFailure failure;
    };
    Reply garbage;
    garbage.raw = "this is not HTTP\r\n\r\n";
    const Case cases[] = {
        {"refused", std::nullopt, NetworkFailure::connection},
        {"dropped", Reply::dropped(), NetworkFailure::connection},
        {"hung", Reply::json(Json::object()).delayed(2500ms), NetworkFailure::timed_out},
        {"over the size limit", Reply::text("\"" + std::string(9u << 20, 'x') + "\"", 200, "application/json"),
         NetworkFailure::reply_too_large},
        {"not HTTP", garbage, NetworkFailure::invalid_reply},
        {"not JSON", Reply::text("<html>oops</html>"), NetworkFailure::invalid_reply},
        {"status", Reply::json(Json::object(), 503), NetworkFailure::http_status},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.reply) server.route("/api/f", *k.reply);
        // Without a reply, the case uses a closed port instead of the server.
        const std::string url =
            k.reply ? server.url("/api/f") : "https://127.0.0.1:" + std::to_string(closed_port()) + "/api/f";
        try {
            // A new client for each case, so one case's connection state cannot affect the next.
            run_on(io, client(config_with(0, 1.0, 60.0, 1s)).post_request(url, Json::object()));
            ADD_FAILURE() << "no error";
        } catch (const NetworkError& e) {
            EXPECT_EQ(e.failure(), k.failure) << e.what();
        }
    }
}

TEST_F(NetworkClientTest, APeerClosingWithoutCloseNotifyAfterACompleteReplyIsNoError) {
    // until_eof makes the server end this reply by closing the connection.
    Reply until_eof = Reply::json(Json{{"cells", {1, 2, 3}}});
    until_eof.until_eof = true;
    server.route("/api/eof", until_eof);
    server.route("/api/abrupt", Reply::json(Json{{"ok", true}}).then(Reply::After::close_abruptly));
    server.route("/api/notify", Reply::json(Json{{"ok", true}}).then(Reply::After::close_notify));
    auto& c = client();

    // Each close must reach the client before its next request: a POST that went out on a
    // connection the server was closing is not sent again (the server may have acted on it).
    const auto close_arrives = [] { std::this_thread::sleep_for(100ms); };
    // The abrupt close comes before any later request is sent, so the client must notice it and
    // not reuse the connection.
    EXPECT_EQ(post(c, "/api/eof"), (Json{{"cells", {1, 2, 3}}}));
    EXPECT_EQ(post(c, "/api/abrupt"), (Json{{"ok", true}}));
    close_arrives();
    EXPECT_EQ(post(c, "/api/notify"), (Json{{"ok", true}}));
    close_arrives();
    EXPECT_EQ(post(c, "/api/abrupt"), (Json{{"ok", true}}));

    EXPECT_TRUE(failure_records(logs).empty());
    // Each of the four replies ends its connection, so every POST opened its own.
    EXPECT_EQ(server.tcp_connections(), 4u);
}

TEST_F(NetworkClientTest, SequentialRequestsShareOneKeptAliveConnection) {
    server.route("/api/x", Reply::json(Json{{"ok", true}}));
    auto& c = client();
    // Twenty sequential posts, yet a single TCP connection and a single TLS handshake.
    for (int i = 0; i < 20; ++i) post(c, "/api/x", Json{{"i", i}});
    EXPECT_EQ(server.tcp_connections(), 1u);
    EXPECT_EQ(server.tls_handshakes(), 1u);
    EXPECT_EQ(server.requests("/api/x").size(), 20u);
}

TEST_F(NetworkClientTest, ConcurrentRequestsToOneEndpointOpenAtMostThirtyConnections) {
    server.route("/api/x", [](const testing::RecordedRequest& r) {
        return Reply::json(Json::parse(r.body)).delayed(300ms);
    });
    auto& c = client();
    std::vector<std::future<Json>> replies;
    // Forty posts start together, each held 300 ms. The thirty that get connections are answered,
    // and the other ten wait and reuse those connections rather than opening more.
    for (int i = 0; i < 40; ++i) replies.push_back(start_on(io, c.post_request(server.url("/api/x"), Json{{"i", i}})));
    run_all(io);

    for (int i = 0; i < 40; ++i) EXPECT_EQ(replies[i].get(), (Json{{"i", i}}));
    // The peak equals the total, so none of the thirty connections was replaced.
    EXPECT_EQ(server.peak_open_connections(), 30u);
    EXPECT_EQ(server.tcp_connections(), 30u);
}

TEST_F(NetworkClientTest, AnIdleConnectionClosedByTheServerIsReopenedSilently) {
    server.route("/api/x", Reply::json(Json{{"ok", true}}));
    auto& c = client();
    post(c, "/api/x");
    // The server drops the idle kept-alive connection before the next request is written, so
    // reopening is safe and must not log a failure.
    server.close_idle_connections();

    EXPECT_EQ(post(c, "/api/x"), (Json{{"ok", true}}));

    EXPECT_TRUE(failure_records(logs).empty());
    EXPECT_EQ(server.tcp_connections(), 2u);
    EXPECT_EQ(server.requests("/api/x").size(), 2u);
}

TEST_F(NetworkClientTest, AWrittenPostMetByACloseIsNotSentAgainButADeleteIs) {
    // The second request meets a server that closes the kept-alive connection as the
    // request arrives: it may have acted on it. A POST is a transport failure then (the retry
    // policy decides, and with the defaults there is none); a DELETE is safe to send again.
    for (const bool is_delete : {false, true}) {
        SCOPED_TRACE(is_delete ? "DELETE" : "POST");
        server.clear_requests();
        // The first request is answered, the second meets a dropped connection, and a third
        // request, if one comes, is answered with n = 2.
        server.route("/api/x", std::vector<Reply>{Reply::json(Json{{"n", 1}}), Reply::dropped(), Reply::json(Json{{"n", 2}})});
        auto& c = client();
        post(c, "/api/x");
        const auto second = [&] {
            if (is_delete) return run_on(io, c.delete_request(server.url("/api/x"), Json{{"second", true}}));
            return run_on(io, c.post_request(server.url("/api/x"), Json{{"second", true}}));
        };
        if (is_delete) {
            EXPECT_EQ(second(), (Json{{"n", 2}}));
            const auto requests = server.requests("/api/x");
            ASSERT_EQ(requests.size(), 3u);
            EXPECT_EQ(requests[1].body, requests[2].body);
            // The DELETE was sent again with the same body on the next connection opened.
            EXPECT_EQ(requests[2].connection, requests[1].connection + 1);
        } else {
            try {
                second();
                ADD_FAILURE() << "the POST was sent again";
            } catch (const NetworkError& e) {
                EXPECT_TRUE(std::string(e.what()).starts_with("Client error: ")) << e.what();
            }
            // The POST was not sent again: the server saw only the first request and the dropped
            // one.
            EXPECT_EQ(server.requests("/api/x").size(), 2u);
        }
    }
}

TEST_F(NetworkClientTest, InterimRepliesAreSkippedForTheFinalOne) {
    Reply hints_then_error;
    // A 103 then the final 500: the status used must be the 500, not the hint.
    hints_then_error.raw =
        "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    Reply continue_then_json;
    // 100 and 102 are skipped. The final body is {"ok": 1} plus a newline, 10 bytes, matching
    // Content-Length.
    continue_then_json.raw =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"ok\": 1}\n";
    server.route("/api/hints", hints_then_error);
    server.route("/api/continue", continue_then_json);
    auto& c = client();
    EXPECT_EQ(post_failure(c, server.url("/api/hints")), "HTTP 500 error");
    EXPECT_EQ(post(c, "/api/continue"), (Json{{"ok", 1}}));
}

TEST_F(NetworkClientTest, RepliesFromOutsideAreBoundedInSizeAndNesting) {
    // 100000 levels, far past max_json_depth; the error text below puts that limit at 256.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deepest_allowed = std::string(max_json_depth, '[') + std::string(max_json_depth, ']');
    server.route("/api/deep", Reply::text(deep, 200, "application/json"));
    server.route("/api/allowed", Reply::text(deepest_allowed, 200, "application/json"));
    server.route("/api/huge", Reply::text("\"" + std::string(9u << 20, 'x') + "\"", 200, "application/json"));
    auto& c = client();

    // Too deep is an Unexpected error from parsing; too large is a Client error from the
    // transport, which names the body limit.
    EXPECT_EQ(post_failure(c, server.url("/api/deep")), "Unexpected error: JSON nested deeper than 256 levels");
    EXPECT_TRUE(post(c, "/api/allowed").is_array());
    const std::string huge = post_failure(c, server.url("/api/huge"));
    EXPECT_TRUE(huge.starts_with("Client error: ")) << huge;
    EXPECT_NE(huge.find("body limit"), std::string::npos) << huge;
}

TEST_F(NetworkClientTest, AnAddressFormWithoutACertificateCheckIsRefusedBeforeConnecting) {
    // OpenSSL cannot check a certificate against a scoped IPv6 address: no connection may
    // go out without the check.
    const std::string error = post_failure(client(), "https://[::1%lo]:" + std::to_string(server.port()) + "/api/x");
    EXPECT_TRUE(error.starts_with("Client error: Cannot check the certificate of")) << error;
}

// The owner of a cell may let its io_context go first and drop the cell later, with its
// HTTP session still open: an idle connection, or a request still in flight.
TEST(NetworkClientLifetimeTest, AClientOutlivingItsIoContextWithItsSessionOpenIsSafe) {
    TestServer server;
    server.route("/api/x", Reply::json(Json{{"ok", true}}));
    server.route("/api/slow", Reply::json(Json::object()).delayed(3000ms));
    ClientConfig config;
    for (const bool in_flight : {false, true}) {
        SCOPED_TRACE(in_flight ? "request in flight" : "idle connection");
        // Both loop and client live on the heap so the test can destroy the loop first.
        auto io = std::make_unique<asio::io_context>();
        auto client = std::make_unique<NetworkClient>(config);
        run_on(*io, client->post_request(server.url("/api/x"), Json::object()));
        if (in_flight) {
            auto pending = start_on(*io, client->post_request(server.url("/api/slow"), Json::object()));
            // run_on left the loop stopped, so restart is needed before run_for gives the slow
            // request 300 ms to go out.
            io->restart();
            io->run_for(300ms);
        }
        // Destroying the loop before the client must leave the session closed, as asserted next.
        io.reset();
        ASSERT_NE(client->_session, nullptr);
        EXPECT_TRUE(client->_session->closed());
        // Destroying the client after its loop must not touch the destroyed loop.
        client.reset();
    }
}

TEST_F(NetworkClientTest, TwoRequestsStartingTogetherOpenOneSession) {
    server.route("/api/x", Reply::json(Json::object()));
    auto& c = client();
    auto a = start_on(io, c.post_request(server.url("/api/x"), Json::object()));
    auto b = start_on(io, c.post_request(server.url("/api/x"), Json::object()));
    run_all(io);
    a.get();
    b.get();
    // Both requests start before either has a session, yet only one session may be created.
    EXPECT_EQ(count(logs, "DEBUG - Created new HTTP session"), 1u);
}

TEST_F(NetworkClientTest, CloseIsIdempotentAndTheNextRequestOpensANewSession) {
    server.route("/api/x", Reply::json(Json::object()));
    auto& c = client();
    post(c, "/api/x");
    run_on(io, c.close());
    run_on(io, c.close());
    // The second close finds no session and logs nothing.
    EXPECT_EQ(count(logs, "DEBUG - Closed HTTP session"), 1u);
    EXPECT_EQ(c._session, nullptr);

    post(c, "/api/x");
    // After close, a request opens a new session and a new connection.
    EXPECT_EQ(count(logs, "DEBUG - Created new HTTP session"), 2u);
    EXPECT_EQ(server.tcp_connections(), 2u);
}

// Runs the loop's handlers until the condition holds.
template <class Condition>
bool run_until(asio::io_context& io, Condition condition) {
    // restart is needed in case an earlier run left the loop stopped.
    io.restart();
    return eventually([&] {
        // At most one handler runs per step, waiting up to 5 ms, so the condition is checked
        // between handlers.
        io.run_one_for(5ms);
        return condition();
    });
}

// Runs every handler that is ready, and those they make ready, without waiting for any.
void run_ready(asio::io_context& io) {
    io.restart();
    // poll runs handlers that are ready without blocking; repeating it catches those they make
    // ready.
    while (io.poll() > 0) {
    }
}

// Closing needs only what the close itself sets going: the closed sockets' aborted reads and
// writes. It never waits on a timer, and it leaves nothing behind, neither on the client's
// loop nor on the server.
TEST(NetworkClientCloseTest, ClosingLetsGoOfEveryConnectionWithoutWaitingAndLeavesNothingBehind) {
    enum class Stage { idle, reply_awaited, handshake_awaited };
    struct Case {
        const char* name;
        Stage stage;
        ServerOptions options;
        Reply reply;
        std::size_t requests_received;
    };
    const Reply quick = Reply::json(Json{{"ok", true}});
    // The third server holds its TLS handshake for 2000 ms, so the connection exists but no
    // request reaches it.
    const std::vector<Case> cases{
        {"an idle kept-alive connection", Stage::idle, {}, quick, 1},
        {"a request waiting for its reply", Stage::reply_awaited, {}, Reply(quick).delayed(2000ms), 1},
        {"a connection in its TLS handshake", Stage::handshake_awaited, {{"IP:127.0.0.1"}, 2000ms}, quick, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TestServer server(test.options);
        server.route("/api/x", test.reply);
        asio::io_context io;
        LogCapture logs;
        ClientConfig config;
        NetworkClient client(config);

        std::optional<std::future<Json>> request = start_on(io, client.post_request(server.url("/api/x"), Json::object()));
        if (test.stage == Stage::idle) {
            run_all(io);
            request->get();
            request.reset();
        } else if (test.stage == Stage::reply_awaited) {
            // Wait until the server holds the request, so the request is in flight when close
            // starts.
            ASSERT_TRUE(run_until(io, [&] { return server.requests().size() == 1; }));
        } else {
            // The TCP connection is accepted but the handshake has not finished.
            ASSERT_TRUE(run_until(io, [&] { return server.tcp_connections() == 1; }));
        }
        const auto session = client._session;
        // Each stage leaves exactly one connection open before closing.
        ASSERT_EQ(session->open_connections(), 1u);

        auto closing = start_on(io, client.close());
        // Only handlers already ready run here, never timers, so close must finish on socket
        // aborts alone.
        run_ready(io);
        ASSERT_EQ(closing.wait_for(0s), std::future_status::ready) << "close waited for more than its connections";
        closing.get();
        if (request) {
            try {
                // A request in flight when close ran must fail as a Client error rather than hang.
                request->get();
                ADD_FAILURE() << "the request outlived the session";
            } catch (const NetworkError& e) {
                EXPECT_TRUE(std::string(e.what()).starts_with("Client error: ")) << e.what();
            }
        }
        EXPECT_EQ(session->open_connections(), 0u);
        EXPECT_EQ(client._session, nullptr);
        EXPECT_EQ(count(logs, "DEBUG - Closed HTTP session"), 1u);
        io.restart();
        io.poll();
        // A loop that stops after poll has no outstanding work or timers left behind.
        EXPECT_TRUE(io.stopped()) << "work left on the loop after close";
        EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; })) << "the server still sees a connection";
        EXPECT_EQ(server.requests().size(), test.requests_received);
    }
}

TEST_F(NetworkClientTest, DestroyingAClientWithAnOpenSessionWarns) {
    server.route("/api/x", Reply::json(Json::object()));
    // Counts the warning given when a client with an open session is destroyed.
    const auto warnings = [&] {
        std::size_t n = 0;
        for (const auto& r : logs.records()) {
            if (r.starts_with("WARNING - NetworkClient") && r.find("not properly closed") != std::string::npos) ++n;
        }
        return n;
    };
    ClientConfig config;
    {
        NetworkClient open_client(config);
        run_on(io, open_client.post_request(server.url("/api/x"), Json::object()));
    }
    // The client left open warned exactly once.
    EXPECT_EQ(warnings(), 1u);
    {
        NetworkClient closed_client(config);
        run_on(io, closed_client.post_request(server.url("/api/x"), Json::object()));
        run_on(io, closed_client.close());
    }
    {
        NetworkClient unused_client(config);
    }
    // Neither the closed client nor the never-used one added a warning.
    EXPECT_EQ(warnings(), 1u);
}

TEST_F(NetworkClientTest, ScopedUseOpensTheSessionAndClosesItAlsoOnError) {
    auto& c = client();
    bool open_inside = false;
    try {
        // with_network_client opens the session before the body runs and closes it after, even
        // when the body throws. The body's own exception comes out unchanged.
        run_on(io, with_network_client(c, [&](NetworkClient& inner) -> asio::awaitable<void> {
                   open_inside = inner._session != nullptr && !inner._session->closed();
                   throw std::logic_error("body failed");
                   // The co_return makes the lambda a coroutine, so it can be an awaitable.
                   co_return;
               }));
        FAIL() << "the body's error did not come out";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), "body failed");
    }
    EXPECT_TRUE(open_inside);
    EXPECT_EQ(c._session, nullptr);
    EXPECT_EQ(count(logs, "DEBUG - Closed HTTP session"), 1u);
}

TEST_F(NetworkClientTest, CancellationReachesTheCallerUnchanged) {
    server.route("/api/slow", Reply::json(Json::object()).delayed(3000ms));
    server.route("/api/fail", Reply::json(Json::object(), 500));
    // A 5 s retry delay, so a cancel at 300 ms lands in the wait before the first retry.
    auto& c = client(config_with(3, 5.0));

    // While waiting for the reply, then while waiting to retry.
    EXPECT_TRUE(is_cancellation(cancel_after(io, c.post_request(server.url("/api/slow"), Json::object()), 200ms)));
    EXPECT_TRUE(is_cancellation(cancel_after(io, c.post_request(server.url("/api/fail"), Json::object()), 300ms)));

    // The 500 is logged once, then the cancellation ends the retry wait.
    EXPECT_EQ(count(logs, "ERROR - HTTP error 500 for URL: " + server.url("/api/fail")), 1u);
    for (const auto& r : logs.records()) {
        // A cancellation is never logged as a client or unexpected error.
        EXPECT_FALSE(r.starts_with("ERROR - Client error") || r.starts_with("ERROR - Unexpected error")) << r;
    }
}

TEST(NetworkClientTlsTest, CertificatesAreVerifiedAgainstTheHostAsGiven) {
    struct Case {
        const char* name;
        ServerOptions options;
        bool by_name;  // "localhost:<port>" rather than "127.0.0.1:<port>"
        std::string error_part;  // empty: the request succeeds
    };
    // An address matches only IP entries and a name only DNS entries; a certificate from an
    // unknown CA fails either way.
    const Case cases[] = {
        {"address in IP entries", {}, false, ""},
        {"name in DNS entries", {}, true, ""},
        {"address only in a DNS entry", {{"DNS:127.0.0.1", "DNS:localhost"}}, false, "certificate verify failed"},
        {"name missing", {{"IP:127.0.0.1"}}, true, "certificate verify failed"},
        {"unknown CA", {{"IP:127.0.0.1"}, 0ms, true}, false, "certificate verify failed"},
    };
    for (const auto& k : cases) {
        TestServer server(k.options);
        server.route("/api/x", Reply::json(Json{{"ok", true}}));
        // by_name reaches the same server through "localhost" instead of its address.
        const std::string url = "https://" + (k.by_name ? "localhost:" + std::to_string(server.port()) : server.host()) + "/api/x";
        asio::io_context io;
        ClientConfig config;
        NetworkClient client(config);
        try {
            EXPECT_EQ(run_on(io, client.post_request(url, Json::object())), (Json{{"ok", true}})) << k.name;
            EXPECT_TRUE(k.error_part.empty()) << k.name;
            const auto requests = server.requests();
            ASSERT_EQ(requests.size(), 1u);
            // A name is sent as SNI, an address is not.
            EXPECT_EQ(requests[0].sni, k.by_name ? std::optional<std::string>("localhost") : std::nullopt) << k.name;
        } catch (const NetworkError& e) {
            const std::string text = e.what();
            EXPECT_FALSE(k.error_part.empty()) << k.name << ": " << text;
            EXPECT_TRUE(text.starts_with("Client error: ")) << text;
            EXPECT_NE(text.find(k.error_part), std::string::npos) << k.name << ": " << text;
        }
        // Each case closes its client, so no session is left open when it is destroyed.
        run_on(io, client.close());
    }
}

// The pool itself, with limits and time-outs small enough to reach in a test.
class HttpPoolTest : public ::testing::Test {
protected:
    // Sessions run on the fixture's loop and are kept so TearDown can close each one.
    std::shared_ptr<http::Session> session(http::PoolSettings settings) {
        _sessions.push_back(http::Session::create(io.get_executor(), settings));
        return _sessions.back();
    }
    void TearDown() override {
        for (auto& s : _sessions) s->close();
    }

    asio::io_context io;

private:
    std::vector<std::shared_ptr<http::Session>> _sessions;
};

// Returns the TransportError's text, or a marker when the request succeeded. Other exceptions
// propagate to the test.
std::string transport_failure(std::future<http::Reply>& f) {
    try {
        f.get();
    } catch (const http::TransportError& e) {
        return e.what();
    }
    return "no TransportError";
}

TEST_F(HttpPoolTest, TheTotalLimitHoldsAcrossEndpoints) {
    TestServer a, b;
    for (auto* s : {&a, &b}) s->route("/x", Reply::json(Json::object()).delayed(150ms));
    http::PoolSettings settings;
    // Total 3, per endpoint 2, with eight requests alternating between a and b.
    settings.max_connections = 3;
    settings.max_connections_per_endpoint = 2;
    auto pool = session(settings);

    std::size_t most_open = 0;
    bool finished = false;
    std::vector<std::future<http::Reply>> replies;
    for (auto* s : {&a, &b, &a, &b, &a, &b, &a, &b}) {
        replies.push_back(start_on(io, pool->request(http::Method::post, s->url("/x"), "{}")));
    }
    // A sampler wakes every 2 ms and records the most connections open at once.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(io);
        while (!finished) {
            most_open = std::max(most_open, pool->open_connections());
            tick.expires_after(2ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
    }, asio::detached);
    // A watcher sets finished once every reply is ready. That ends the sampler's loop, so run_all
    // can return.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (auto& r : replies) {
            while (r.wait_for(0s) != std::future_status::ready) {
                asio::steady_timer t(io, 5ms);
                co_await t.async_wait(asio::use_awaitable);
            }
        }
        finished = true;
    }, asio::detached);
    run_all(io);

    for (auto& r : replies) EXPECT_EQ(r.get().status, 200u);
    // The peak reaches 3 exactly: the per-endpoint limit alone would allow 4, but the total limit
    // holds.
    EXPECT_EQ(most_open, 3u);
    EXPECT_LE(a.peak_open_connections(), 2u);
    EXPECT_LE(b.peak_open_connections(), 2u);
    EXPECT_LE(pool->open_connections(), 3u);
}

TEST_F(HttpPoolTest, WaitingRequestsGetConnectionsInTheOrderTheyCame) {
    TestServer server;
    server.route("/x", Reply::json(Json::object()).delayed(30ms));
    http::PoolSettings settings;
    settings.max_connections_per_endpoint = 1;
    auto pool = session(settings);

    std::vector<std::future<http::Reply>> replies;
    for (int i = 0; i < 6; ++i) {
        // Each body is its index, so the server's record shows the order requests were sent.
        replies.push_back(start_on(io, pool->request(http::Method::post, server.url("/x"), std::to_string(i))));
    }
    run_all(io);

    for (auto& r : replies) r.get();
    std::vector<std::string> order;
    for (const auto& r : server.requests()) order.push_back(r.body);
    // With one connection, requests are sent in the order they came, over that single connection.
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
    EXPECT_EQ(server.tcp_connections(), 1u);
}

TEST_F(HttpPoolTest, WaitingForAFreeConnectionCountsAgainstTheConnectTimeout) {
    TestServer server;
    server.route("/x", Reply::json(Json::object()).delayed(1000ms));
    http::PoolSettings settings;
    settings.max_connections_per_endpoint = 1;
    // The second request waits behind a reply held 1000 ms. Its wait for the single connection
    // exceeds the 200 ms connect time-out.
    settings.connect_timeout = 200ms;
    auto pool = session(settings);

    auto first = start_on(io, pool->request(http::Method::post, server.url("/x"), "{}"));
    auto second = start_on(io, pool->request(http::Method::post, server.url("/x"), "{}"));
    run_all(io);

    EXPECT_EQ(first.get().status, 200u);
    EXPECT_EQ(transport_failure(second), "Timed out waiting for a free connection to " + server.host());
}

// A reply that comes after a pause, and halts again halfway through its body.
Reply halting(std::chrono::milliseconds before, std::chrono::milliseconds inside) {
    Reply reply = Reply::json(Json{{"pad", std::string(100, 'x')}}).delayed(before);
    reply.pause_in_body = inside;
    return reply;
}

TEST_F(HttpPoolTest, TimeOutsNameWhatTookTooLong) {
    // The stalled server holds its handshake for 1000 ms, past the 200 ms connect time-out.
    TestServer stalled({{"IP:127.0.0.1"}, 1000ms});
    TestServer server;
    server.route("/paused", halting(0ms, 1500ms));
    // Each pause is shorter than the read time-out, both together longer than the total.
    server.route("/slow", halting(350ms, 600ms));
    http::PoolSettings settings;
    settings.connect_timeout = 200ms;
    settings.read_timeout = 500ms;
    settings.total_timeout = 800ms;
    auto pool = session(settings);

    auto handshake = start_on(io, pool->request(http::Method::post, stalled.url("/x"), "{}"));
    auto body = start_on(io, pool->request(http::Method::post, server.url("/paused"), "{}"));
    auto total = start_on(io, pool->request(http::Method::post, server.url("/slow"), "{}"));
    run_all(io);

    EXPECT_EQ(transport_failure(handshake), "Timed out in the TLS handshake with " + stalled.host());
    EXPECT_EQ(transport_failure(body), "No reply data from " + server.host() + " for 500 ms");
    EXPECT_EQ(transport_failure(total), "Request to " + server.host() + " timed out after 800 ms");
    // Connections that timed out are not kept in the pool.
    EXPECT_EQ(pool->open_connections(), 0u);
}

TEST_F(HttpPoolTest, TheReadTimeOutStartsAgainWithEachPieceOfReplyData) {
    TestServer server;
    // Each pause well inside the read time-out, both together beyond it.
    server.route("/halting", halting(600ms, 600ms));
    http::PoolSettings settings;
    settings.read_timeout = 1000ms;
    settings.total_timeout = 10000ms;
    auto pool = session(settings);

    auto reply = start_on(io, pool->request(http::Method::post, server.url("/halting"), "{}"));
    run_all(io);

    EXPECT_EQ(reply.get().status, 200u);
    // The connection stays pooled after the successful reply.
    EXPECT_EQ(pool->open_connections(), 1u);
}

TEST_F(HttpPoolTest, ClosingFailsRequestsInFlightAndWaiting) {
    TestServer server;
    server.route("/x", Reply::json(Json::object()).delayed(2000ms));
    http::PoolSettings settings;
    settings.max_connections_per_endpoint = 1;
    auto pool = session(settings);

    auto in_flight = start_on(io, pool->request(http::Method::post, server.url("/x"), "{}"));
    auto waiting = start_on(io, pool->request(http::Method::post, server.url("/x"), "{}"));
    asio::steady_timer timer(io, 200ms);
    // Close comes 200 ms in, with the first request in flight and the second waiting for the one
    // connection.
    timer.async_wait([&](boost::system::error_code) { pool->close(); });
    run_all(io);

    // The in-flight request must fail; its exact text is not fixed.
    EXPECT_NE(transport_failure(in_flight), "no TransportError");
    EXPECT_EQ(transport_failure(waiting), "The HTTP session is closed");
    EXPECT_EQ(pool->open_connections(), 0u);
}

TEST_F(HttpPoolTest, ARequestHandedAConnectionAsTheSessionClosesSendsNothing) {
    TestServer server;
    server.route("/x", Reply::json(Json::object()));
    http::PoolSettings settings;
    settings.max_connections_per_endpoint = 1;
    auto pool = session(settings);

    // The first request closes the pool right after its reply, before the queued request runs.
    auto first = start_on(io, [&]() -> asio::awaitable<http::Reply> {
        auto reply = co_await pool->request(http::Method::post, server.url("/x"), "first");
        // The request queued behind this one has been handed the connection but has not run yet.
        pool->close();
        co_return reply;
    }());
    auto waiting = start_on(io, pool->request(http::Method::post, server.url("/x"), "second"));
    run_all(io);

    EXPECT_EQ(first.get().status, 200u);
    EXPECT_EQ(transport_failure(waiting), "The HTTP session is closed");
    // Only the first request reached the server.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, "first");
    EXPECT_EQ(pool->open_connections(), 0u);
}

TEST(HttpUrlTest, OnlyWellFormedHttpsUrlsAreSent) {
    asio::io_context io;
    auto pool = http::Session::create(io.get_executor());
    // Rejected: plain http, an empty host, port 0, a port above 65535, user info, a space in the
    // path, and an unclosed IPv6 bracket.
    for (const std::string url : {"http://127.0.0.1:1/x", "https:///x", "https://h:0/x", "https://h:99999/x",
                                  "https://u@h/x", "https://h/a b", "https://[::1/x"}) {
        auto f = start_on(io, pool->request(http::Method::post, url, "{}"));
        run_all(io);
        // The message begins with "Invalid URL " followed by the URL as given.
        EXPECT_TRUE(transport_failure(f).starts_with("Invalid URL " + url)) << url;
    }
}

}  // namespace
}  // namespace veltrane
