// Transactions, transmitter answers and streams against the local HTTPS/WSS test server, with
// the sealed payloads opened by the independent Python peer.

#include "veltrane/cell/cell.hpp"

#include "tests/support/async_run.hpp"
#include "tests/support/exchange_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/sent_requests.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wss_endpoints.hpp"
#include "veltrane/errors.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace veltrane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::closed_port;
using testing::finish;
using testing::LogCapture;
using testing::member_names;
using testing::only_body;
using testing::own_keys;
using testing::PlainClient;
using testing::Reply;
using testing::opened_by_peer;
using testing::run_python_peer;
using testing::sealed_by_peer;
using testing::start_on;
using testing::stranger_keys;
using testing::target_keys;
using testing::TempDir;
using testing::TestServer;
using testing::WssConnectionRecord;
using testing::WssScript;

// member_names is compared as an ordered vector, so this is also the required member order of a
// sealed envelope.
const std::vector<std::string> envelope_members{"ciphertext", "nonce", "ephemeralPublicKey"};

// broken-cell has an unusable key and keyless-cell an empty one; the tests below show that the
// first fails when its key is loaded and the second is treated as not found.
Json directory() {
    Json cells = Json::array();
    cells.push_back({{"cell_id", "target-cell"}, {"public_key", target_keys().public_pem}, {"operator", "Target"}});
    cells.push_back({{"cell_id", "own-cell"}, {"public_key", own_keys().public_pem}, {"operator", "Own"}});
    cells.push_back({{"cell_id", "broken-cell"}, {"public_key", "not a key"}});
    cells.push_back({{"cell_id", "keyless-cell"}, {"public_key", ""}});
    return cells;
}

class TransactionsTest : public ::testing::Test {
protected:
    // Every cell lookup is answered from this list_cells route; the cell signs with own-cell's
    // private key.
    void SetUp() override {
        testing::write_credentials(dir.path(), "own-cell", own_keys().private_pem);
        server.route("/api/list_cells", Reply::json(Json{{"Cells", directory()}}));
        cell = std::make_unique<Cell>(config_for(server.host(), dir.path()));
    }
    // Both cells are closed on io before the fixture goes away; other is null in most tests, and
    // StreamFailuresGiveFalse resets it itself.
    void TearDown() override {
        for (auto* c : {cell.get(), other.get()}) {
            if (c) run(c->close());
        }
    }

    static ClientConfig config_for(const std::string& network, const std::filesystem::path& credentials) {
        ClientConfig config;
        config.network = network;
        config.credentials_path = credentials;
        // 10 s leaves room for the Python peer and TLS handshakes on slow machines without hanging
        // a failing test for long.
        config.timeout = 10s;
        return config;
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        // Runs the awaitable to completion on io; its result is returned and its exception
        // rethrown.
        auto future = start_on(io, std::move(op));
        return finish(io, future);
    }

    // The AuthRecord members as sent: the cell's own message, signed by its key.
    static void expect_auth_record(const Json& record) {
        // Exactly these three members, in this order, with no data mixed in.
        ASSERT_EQ(member_names(record), (std::vector<std::string>{"host", "signed_message", "message"}));
        EXPECT_EQ(record["host"], "own-cell");
        EXPECT_TRUE(record["message"].get<std::string>().starts_with("host=own-cell;timestamp="));
        const Json verified = run_python_peer(Json::array({{{"op", "verify"},
                                                            {"public_pem", own_keys().public_pem},
                                                            {"message", record["message"]},
                                                            {"signature", record["signed_message"]}}}));
        EXPECT_EQ(verified[0], true);
    }

    TestServer server;
    TempDir dir;
    asio::io_context io;
    std::unique_ptr<Cell> cell;
    std::unique_ptr<Cell> other;
};

TEST_F(TransactionsTest, ActivateTxSealsACopyWithTheOwnKeyForTheTarget) {
    // The own key is added last, or replaces a public_key member where it stands.
    const std::string own_pem_text = to_json_text(own_keys().public_pem);
    const struct {
        Json data;
        std::string plaintext;
    } cases[] = {
        {Json::parse(R"({"amount": 12, "note": "caf\u00e9"})"),
         R"({"amount": 12, "note": "caf\u00e9", "public_key": )" + own_pem_text + "}"},
        {Json::parse(R"({"public_key": "someone else", "amount": 1.5})"),
         R"({"public_key": )" + own_pem_text + R"(, "amount": 1.5})"},
    };
    server.route("/api/activate_tx/target-cell", Reply::json(Json{{"response", {{"ok", 1}}}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plaintext);
        // Clearing makes only_body see just this case's request.
        server.clear_requests();
        run(cell->activate_tx(c.data, "target-cell"));

        const Json body = only_body(server, "/api/activate_tx/target-cell");
        // The body holds cell first, then data, which wraps the envelope under encrypted.
        ASSERT_EQ(member_names(body), (std::vector<std::string>{"cell", "data"}));
        expect_auth_record(body["cell"]);
        ASSERT_EQ(member_names(body["data"]), std::vector<std::string>{"encrypted"});
        EXPECT_EQ(member_names(body["data"]["encrypted"]), envelope_members);
        // Only the target's private key opens it, so the copy is sealed for the target.
        const Json opened = opened_by_peer(target_keys().private_pem, body["data"]["encrypted"]);
        EXPECT_EQ(opened["plaintext"], c.plaintext) << opened;
    }
}

// With no target, both the URL and the sealing key fall back to the cell's own host and key.
TEST_F(TransactionsTest, ActivateTxWithoutTargetGoesToTheOwnHost) {
    server.route("/api/activate_tx/own-cell", Reply::json(Json{{"response", "seen"}}));
    // An unsealed text response is returned as it is.
    EXPECT_EQ(run(cell->activate_tx(Json{{"x", 1}})), "seen");
    const Json body = only_body(server, "/api/activate_tx/own-cell");
    EXPECT_EQ(opened_by_peer(own_keys().private_pem, body["data"]["encrypted"])["value"]["x"], 1);
}

TEST_F(TransactionsTest, ActivateTxResultFollowsTheReply) {
    const Json html_answer = Json::parse(R"({"html": "<p>paid</p>", "amount": 3})");
    const struct {
        std::string name;
        Reply reply;
        Json result;
        std::string record;  // the one record logged, if any
    } cases[] = {
        {"sealed for us", Reply::json(Json{{"response", sealed_by_peer(own_keys().public_pem, to_json_text(html_answer))}}),
         html_answer, ""},
        {"unsealed object", Reply::json(Json{{"response", html_answer}}), html_answer, "DEBUG - Received unencrypted response"},
        {"unsealed text", Reply::json(Json{{"response", "done"}}), "done", "DEBUG - Received unencrypted response"},
        {"empty object", Reply::json(Json::object()), Json::object(), "WARNING - Unexpected or missing response"},
        {"null", Reply::text("", 200, "application/json"), nullptr, "WARNING - Unexpected or missing response"},
        {"no response member", Reply::json(Json{{"status", "queued"}}), Json{{"status", "queued"}},
         "WARNING - Unexpected or missing response"},
        {"sealed for another cell", Reply::json(Json{{"response", sealed_by_peer(stranger_keys().public_pem, "{}")}}), nullptr,
         "ERROR - Failed to decrypt response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/api/activate_tx/target-cell", c.reply);
        LogCapture logs;
        const Json result = run(cell->activate_tx(Json{{"item", "book"}}, "target-cell"));
        EXPECT_EQ(to_json_text(result), to_json_text(c.result));
        const auto records = logs.records();
        // Only the reply records are counted, so other log lines do not interfere; exactly one or
        // none is allowed.
        const auto reply_records = std::count_if(records.begin(), records.end(), [](const std::string& r) {
            return r.ends_with(" - Received unencrypted response") || r.ends_with(" - Unexpected or missing response") ||
                   r.ends_with(" - Failed to decrypt response");
        });
        EXPECT_EQ(reply_records, c.record.empty() ? 0 : 1) << logs.text();
        if (!c.record.empty()) {
            EXPECT_TRUE(logs.contains(c.record)) << logs.text();
        }
    }
}

TEST_F(TransactionsTest, ActivateTxEnvelopeThatCannotBeDecodedReachesTheCaller) {
    // One envelope lacks ephemeralPublicKey and one has a nonce that cannot be decoded; both must
    // reach the caller as invalid_argument, not as a library error.
    const Json responses[] = {
        Json{{"ciphertext", "AAAA"}, {"nonce", "AAAAAAAAAAAAAAAA"}},                           // a member missing
        Json{{"ciphertext", "AAAA"}, {"nonce", "AAAAA"}, {"ephemeralPublicKey", "AAAA"}},  // no base64url
    };
    for (const auto& response : responses) {
        SCOPED_TRACE(to_json_text(response));
        server.route("/api/activate_tx/target-cell", Reply::json(Json{{"response", response}}));
        try {
            run(cell->activate_tx(Json::object(), "target-cell"));
            ADD_FAILURE() << "no error";
        } catch (const VeltraneError& e) {
            ADD_FAILURE() << "a library error: " << e.what();
        } catch (const std::invalid_argument&) {
        }
    }
}

TEST_F(TransactionsTest, FailedChecksSendNothing) {
    TempDir keyless;
    testing::write_credentials(keyless.path(), "own-cell", "");
    other = std::make_unique<Cell>(config_for(server.host(), keyless.path()));
    PlainClient plain(config_for(server.host(), dir.path()));
    // Would record any stream that got as far as connecting.
    server.wss().script("/stream/target-cell", WssScript{});
    server.wss().script("/stream/keyless-cell", WssScript{});

    // Checks both the type and the text of the error; for EncryptionError only the start is
    // compared, since a detail follows it.
    const auto expect_error = [&](auto op, const std::string& type, const std::string& text) {
        try {
            this->run(op());
            ADD_FAILURE() << "no error, expected " << text;
        } catch (const CellNotFoundError& e) {
            EXPECT_EQ("CellNotFoundError", type);
            EXPECT_EQ(e.what(), text);
        } catch (const EncryptionError& e) {
            EXPECT_EQ("EncryptionError", type);
            EXPECT_TRUE(std::string(e.what()).starts_with(text)) << e.what();
        } catch (const VeltraneError& e) {
            ADD_FAILURE() << e.what();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ("invalid_argument", type);
            EXPECT_EQ(e.what(), text);
        }
    };
    const Json data{{"x", 1}};
    {
        LogCapture logs;
        // An unknown id first refreshes the directory, then fails.
        expect_error([&] { return cell->activate_tx(data, "nobody"); }, "CellNotFoundError", "Cell not found: nobody");
        EXPECT_TRUE(logs.contains("INFO - Cell nobody not in cache, refreshing"));
    }
    // An empty public_key is treated the same as a missing cell.
    expect_error([&] { return cell->stream(data, "keyless-cell"); }, "CellNotFoundError", "Cell not found: keyless-cell");
    expect_error([&] { return cell->activate_tx(Json::array({1, 2}), "target-cell"); }, "invalid_argument",
                 "data must be a JSON object");
    expect_error([&] { return cell->stream(Json("text"), "target-cell"); }, "invalid_argument", "data must be a JSON object");
    expect_error([&] { return cell->activate_tx(data, "broken-cell"); }, "EncryptionError", "Failed to load public key: ");
    expect_error([&] { return other->activate_tx(data, "target-cell"); }, "EncryptionError", "Public key not available");
    expect_error([&] { return other->stream(data, "target-cell"); }, "EncryptionError", "Public key not available");
    // For activate_tx and tx_response the plain client fails at the missing crypto, while for
    // stream the Cell check comes first, giving invalid_argument.
    expect_error([&] { return plain.activate_tx(data, "target-cell"); }, "EncryptionError", "Crypto manager not initialized");
    expect_error([&] { return plain.tx_response("target-cell", data, target_keys().public_pem); }, "EncryptionError",
                 "Crypto manager not initialized");
    expect_error([&] { return plain.stream(data, "target-cell"); }, "invalid_argument",
                 "stream must be called from a Cell instance");
    expect_error([&] { return cell->tx_response("target-cell", data, ""); }, "invalid_argument",
                 "client_public_key_str is required");
    expect_error([&] { return cell->tx_response("target-cell", data, "not a key"); }, "EncryptionError",
                 "Failed to load public key: ");
    // The host is cleared after construction, so only the stream's own host check can catch it.
    cell->host.clear();
    expect_error([&] { return cell->stream(data, "target-cell"); }, "invalid_argument", "host is required for Cell stream");

    // Only directory lookups may reach the server; no check lets a transaction through.
    for (const auto& request : server.requests()) EXPECT_EQ(request.path, "/api/list_cells");
    EXPECT_TRUE(server.wss().connections("/stream/target-cell").empty());
    EXPECT_TRUE(server.wss().connections("/stream/keyless-cell").empty());
}

TEST_F(TransactionsTest, ActivateTxAndTxResponseRaiseNetworkErrors) {
    // Error statuses with JSON bodies must still raise NetworkError rather than return the body.
    server.route("/api/activate_tx/target-cell", Reply::json(Json{{"error", "busy"}}, 503));
    server.route("/api/tx_response/target-cell", Reply::json(Json{{"error", "gone"}}, 404));
    EXPECT_THROW(run(cell->activate_tx(Json::object(), "target-cell")), NetworkError);
    EXPECT_THROW(run(cell->tx_response("target-cell", Json::object(), target_keys().public_pem)), NetworkError);
}

TEST_F(TransactionsTest, TxResponseSendsTheBareEnvelopeOfTheDataUnchanged) {
    server.route("/api/tx_response/target-cell", Reply::json(Json{{"anything", true}}));
    // public_key here must stay as it is: tx_response does not add the own key.
    const Json data = Json::parse(R"({"status": "accepted", "public_key": "kept as it is", "n": [1, 2]})");
    LogCapture logs;
    run(cell->tx_response("target-cell", data, target_keys().public_pem));

    const Json body = only_body(server, "/api/tx_response/target-cell");
    // Unlike activate_tx, data comes first and holds the bare envelope, without an encrypted
    // wrapper.
    ASSERT_EQ(member_names(body), (std::vector<std::string>{"data", "cell"}));
    EXPECT_EQ(member_names(body["data"]), envelope_members);
    expect_auth_record(body["cell"]);
    // The plaintext is the serialised data, unchanged.
    EXPECT_EQ(opened_by_peer(target_keys().private_pem, body["data"])["plaintext"], to_json_text(data));
    EXPECT_TRUE(logs.contains("INFO - Response sent to transmitter target-cell"));
}

// Each id must become exactly one path segment: / becomes %2F, .. becomes %2E%2E, ?, # and space
// are encoded, % becomes %25, é becomes its UTF-8 bytes %C3%A9 and \x01 becomes %01.
TEST_F(TransactionsTest, IdsFromOutsideStayOneSegmentOfThePath) {
    const struct {
        std::string id;
        std::string path;
    } cases[] = {
        {"plain-Cell_1.x~", "/api/tx_response/plain-Cell_1.x~"},
        {"../delete_cell", "/api/tx_response/..%2Fdelete_cell"},
        {"..", "/api/tx_response/%2E%2E"},
        {"a?b#c d", "/api/tx_response/a%3Fb%23c%20d"},
        // Real cell ids and what else a path segment may hold go out unchanged.
        {"acme.example::cell", "/api/tx_response/acme.example::cell"},
        {"ops@acme::cell!$&'()*+,;=", "/api/tx_response/ops@acme::cell!$&'()*+,;="},
        {"100%/é\x01", "/api/tx_response/100%25%2F%C3%A9%01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        server.clear_requests();
        server.route(c.path, Reply::json(Json::object()));
        run(cell->tx_response(c.id, Json::object(), target_keys().public_pem));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // target is compared rather than path, so the raw percent-encoding on the wire is what
        // gets checked.
        EXPECT_EQ(requests[0].target, c.path);
    }
}

TEST_F(TransactionsTest, StreamSendsOneSealedMessageAndClosesAfterTheAcknowledgement) {
    server.wss().script("/stream/target-cell", WssScript::pushing({R"({"status": "received"})"}));
    LogCapture logs;
    // stream returns true once its message is sent and the acknowledgement is read.
    EXPECT_TRUE(run(cell->stream(Json{{"chunk", 1}}, "target-cell")));

    ASSERT_TRUE(server.wss().wait_for(
        "/stream/target-cell", [](const auto& c) { return c.size() == 1 && c[0].ended; }, 5s));
    const WssConnectionRecord connection = server.wss().connections("/stream/target-cell").at(0);
    ASSERT_EQ(connection.messages.size(), 1u);
    EXPECT_EQ(connection.close_code, 1000);
    const Json message = Json::parse(connection.messages[0]);
    ASSERT_EQ(member_names(message), (std::vector<std::string>{"host", "signed_message", "message", "data"}));
    // The stream message is the auth record with data added, so removing data must leave a valid
    // record.
    Json record = message;
    record.erase("data");
    expect_auth_record(record);
    ASSERT_EQ(member_names(message["data"]), std::vector<std::string>{"encrypted"});
    // As with activate_tx, the own public key is appended to the sealed copy.
    EXPECT_EQ(opened_by_peer(target_keys().private_pem, message["data"]["encrypted"])["plaintext"],
              R"({"chunk": 1, "public_key": )" + to_json_text(own_keys().public_pem) + "}");

    const auto records = logs.records();
    // The acknowledgement is logged after the streamed record.
    const auto streamed = std::find(records.begin(), records.end(), "INFO - Data streamed to target-cell");
    ASSERT_NE(streamed, records.end());
    EXPECT_NE(std::find(streamed, records.end(), R"(DEBUG - Server acknowledgment: {"status": "received"})"), records.end());
}

TEST_F(TransactionsTest, StreamSucceedsWithoutAcknowledgement) {
    // The first connection never answers; the second closes with 1000 "bye" after the client's
    // message.
    server.wss().script("/stream/target-cell", {WssScript{}, WssScript::closing_after_first(1000, "bye")});
    {
        LogCapture logs;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(run(cell->stream(Json::object(), "target-cell")));
        // Without an acknowledgement, stream waits at least 2 s and still returns true.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_TRUE(logs.contains("DEBUG - No immediate acknowledgment (data sent)"));
    }
    {
        LogCapture logs;
        EXPECT_TRUE(run(cell->stream(Json::object(), "target-cell")));
        // A close instead of an acknowledgement is only a warning; the data is already sent.
        EXPECT_TRUE(logs.contains("WARNING - Error reading acknowledgment: connection closed with code 1000: bye"))
            << logs.text();
    }
}

TEST_F(TransactionsTest, StreamFailuresGiveFalse) {
    // The directory comes from a fresh cache file, so that the network may be anything.
    testing::write_file(dir / "cells.json", to_json_text(directory()));
    TestServer untrusted({.alt_names = {"IP:127.0.0.1"}, .untrusted_ca = true});
    TestServer misnamed({.alt_names = {"DNS:elsewhere.test"}});
    server.wss().script("/stream/target-cell", WssScript::refusing(403));
    const struct {
        std::string network;
        std::string record;
    } cases[] = {
        {server.host(), "ERROR - WebSocket error during stream: server rejected WebSocket connection: HTTP 403"},
        {"127.0.0.1:" + std::to_string(closed_port()), "ERROR - Error during stream: Cannot connect to 127.0.0.1:"},
        {untrusted.host(), "ERROR - Error during stream: TLS handshake with " + untrusted.host() +
                               " failed: certificate verify failed: "},
        {misnamed.host(), "ERROR - Error during stream: TLS handshake with " + misnamed.host() +
                              " failed: certificate verify failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network);
        // Each case gets a fresh Cell on that network, with the directory read from the cache
        // file.
        other = std::make_unique<Cell>(config_for(c.network, dir.path()));
        LogCapture logs;
        EXPECT_FALSE(run(other->stream(Json::object(), "target-cell")));
        const auto records = logs.records();
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const std::string& r) { return r.starts_with(c.record); }))
            << logs.text();
        // Closing and resetting here leaves nothing for TearDown to close twice.
        run(other->close());
        other.reset();
    }
}

}  // namespace
}  // namespace veltrane
