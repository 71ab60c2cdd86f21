// Live sync against the local WSS test server: the start, the opening and merging of pushed
// operations, the skip rules, reconnection with back-off, keep-alive and cancellation.

#include "veltrane/cell/sync.hpp"

#include "tests/support/async_run.hpp"
#include "tests/support/cancellation.hpp"
#include "tests/support/exchange_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wss_endpoints.hpp"
#include "veltrane/base64.hpp"
#include "veltrane/cell/cell.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace veltrane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::closed_port;
using testing::finish;
using testing::is_cancellation;
using testing::LogCapture;
using testing::own_keys;
using testing::PlainClient;
using testing::pushed_operation;
using testing::run_for;
using testing::run_until;
using testing::start_on;
using testing::stranger_keys;
using testing::TempDir;
using testing::TestServer;
using testing::WssConnectionRecord;
using testing::WssScript;

// The one WSS path these tests script and inspect; the sync of the cell whose credentials name
// host own-cell is expected to connect here, and connections() looks only at this path.
constexpr const char* sync_path = "/sync/own-cell";

// Each test gets its own server, credential directory, settings and io_context, so connection
// records and logs never carry over from another test.
class SyncTest : public ::testing::Test {
protected:
    // The logged waits come out at twice retry_delay: with 0.05 the first record reads
    // "Reconnecting in 0.1s". max_retry_delay 0.4 caps the doubling, and the short values keep
    // reconnecting tests fast.
    void SetUp() override {
        testing::write_credentials(dir.path(), "own-cell", own_keys().private_pem);
        settings.network = server.host();
        settings.credentials_path = dir.path();
        settings.timeout = 5s;
        settings.retry_delay = 0.05;
        settings.max_retry_delay = 0.4;
    }

    // The cell is built from settings at its first use, so a test must change settings before
    // calling cell(), or reset _cell as OtherFailuresToStartAreGeneralErrors does.
    Cell& cell() {
        if (!_cell) _cell = std::make_unique<Cell>(settings);
        return *_cell;
    }

    // Runs io until next() completes or limit passes, and returns the operation; an exception from
    // next() comes back out of finish, which the tests that catch errors from pull rely on. The 20
    // s default leaves room for several reconnects.
    Json pull(SyncSequence& operations, std::chrono::milliseconds limit = 20s) {
        auto future = start_on(io, operations.next());
        return finish(io, future, limit);
    }

    // A pull that runs until `until` holds, then is cancelled; the error it ended with.
    std::exception_ptr cancelled_pull(SyncSequence& operations, const std::function<bool()>& until) {
        // The signal's slot is bound to the coroutine's completion, so emitting on it cancels the
        // pending next() from outside.
        asio::cancellation_signal stop;
        auto future = asio::co_spawn(io, operations.next(), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
        // Waiting for `until` first lets the cancellation land in a chosen state, such as
        // connected, mid back-off or after some skips.
        EXPECT_TRUE(run_until(io, until, 20s));
        // Terminal cancellation is used, so the sequence is expected to end for good rather than
        // carry on.
        stop.emit(asio::cancellation_type::terminal);
        try {
            finish(io, future, 15s);
        } catch (...) {
            return std::current_exception();
        }
        // A null result means the pull returned an operation before the cancellation could take
        // effect.
        return nullptr;
    }

    // Records come in the order the connections opened; the tests index them and compare opening
    // times of neighbours.
    std::vector<WssConnectionRecord> connections() { return server.wss().connections(sync_path); }

    // Uses >= rather than ==, so the predicate stays true if another connection opens before
    // run_until checks it.
    std::function<bool()> connections_reach(std::size_t n) {
        return [this, n] { return connections().size() >= n; };
    }

    // Members are destroyed in reverse order, so _cell goes first, before io and the server it is
    // connected to.
    TestServer server;
    TempDir dir;
    ClientConfig settings;
    asio::io_context io;
    std::unique_ptr<Cell> _cell;
};

TEST_F(SyncTest, FirstPullStartsAndSendsTheAuthRecord) {
    const Json opened{{"cell_message", {{"text", "hello"}}}};
    server.wss().script(sync_path, WssScript::pushing({pushed_operation(opened)}));
    // sync() only builds the sequence; the check below shows that nothing connects or logs until
    // the first pull.
    SyncSequence operations = cell().sync();
    LogCapture logs;
    run_for(io, 300ms);
    EXPECT_TRUE(connections().empty());
    EXPECT_TRUE(logs.records().empty());

    // The first pull connects, authenticates and returns the one pushed operation, whose data is
    // the opened plaintext.
    EXPECT_EQ(pull(operations)["data"], opened);
    ASSERT_EQ(connections().size(), 1u);
    // The first text frame on the connection is the auth record.
    const Json record = Json::parse(connections()[0].messages.at(0));
    // Comparing serialised texts also checks that the members are exactly host, signed_message and
    // message, in that order.
    EXPECT_EQ(to_json_text(record), to_json_text(Json{{"host", "own-cell"},
                                                      {"signed_message", record["signed_message"]},
                                                      {"message", record["message"]}}));
    EXPECT_TRUE(record["message"].get<std::string>().starts_with("host=own-cell;timestamp="));
    // The independent Python peer verifies the signature over the message text with the cell's
    // public key.
    const Json verified = testing::run_python_peer(Json::array({{{"op", "verify"},
                                                                 {"public_pem", own_keys().public_pem},
                                                                 {"message", record["message"]},
                                                                 {"signature", record["signed_message"]}}}));
    EXPECT_EQ(verified[0], true);
    EXPECT_EQ(logs.records(), (std::vector<std::string>{"INFO - Starting sync with own-cell",
                                                        "INFO - Connected and authenticated to own-cell"}));
}

// Neither a client that is not a Cell nor a Cell without host may sync; both fail at the first
// pull and open no connection.
TEST_F(SyncTest, ChecksFailAtTheFirstPullWithoutConnecting) {
    // An empty script on the path would record any connection that got through.
    server.wss().script(sync_path, WssScript{});
    PlainClient plain(settings);
    TempDir no_host;
    // The empty host makes a Cell whose sync has no host to use.
    testing::write_credentials(no_host.path(), "", own_keys().private_pem);
    ClientConfig no_host_settings = settings;
    no_host_settings.credentials_path = no_host.path();
    Cell hostless(no_host_settings);

    const struct {
        BaseClient& client;
        std::string text;
    } cases[] = {
        {plain, "sync must be called from a Cell instance"},
        {hostless, "host is required for Cell sync"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Building the sequence succeeds; the error only surfaces from the first next().
        SyncSequence operations = c.client.sync();
        try {
            pull(operations);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.text);
        }
        // Once the first pull has failed, the sequence is finished and any later pull throws
        // logic_error.
        EXPECT_THROW(pull(operations), std::logic_error);
    }
    run_for(io, 200ms);
    // Neither the /sync/ lookup nor sync_path may show a connection.
    EXPECT_TRUE(server.wss().connections("/sync/").empty());
    EXPECT_TRUE(connections().empty());
}

// The pushed operation carries the sealed plaintext, extra data members and extra top-level
// members.
TEST_F(SyncTest, OpenedMembersAreMergedIntoData) {
    const Json opened = Json::parse(R"({"kind": "new", "cell_message": {"from_cell_id": "a", "id": 4}, "encrypted": "inner"})");
    const std::string pushed = pushed_operation(opened, Json::parse(R"({"kind": "old", "extra": 1})"),
                                                Json::parse(R"({"id": 7, "type": "push"})"));
    server.wss().script(sync_path, WssScript::pushing({pushed}));
    SyncSequence operations = cell().sync();
    // As the expected text shows, kind from the plaintext replaces "old" in its place, extra
    // stays, cell_message is appended and no encrypted member survives, not even the one inside
    // the plaintext; id and type outside data are kept.
    EXPECT_EQ(to_json_text(pull(operations)),
              R"({"id": 7, "type": "push", "data": {"kind": "new", "extra": 1, "cell_message": {"from_cell_id": "a", "id": 4}}})");
}

// Five messages on one connection: data without an envelope, no data, data as a string, one sealed
// for another key, then the wanted one.
TEST_F(SyncTest, OperationsThatCannotBeUsedAreSkippedOnTheSameConnection) {
    const Json wanted{{"n", 2}};
    server.wss().script(sync_path, WssScript::pushing({
                                       R"({"data": {"payload": "plain"}})",
                                       R"({"type": "no data"})",
                                       R"({"data": "encrypted"})",  // a data that is not an object
                                       pushed_operation(Json{{"n", 1}}, Json::object(), Json::object(), stranger_keys().public_pem),
                                       pushed_operation(wanted),
                                   }));
    SyncSequence operations = cell().sync();
    LogCapture logs;
    EXPECT_EQ(pull(operations)["data"], wanted);
    // Each of the first three messages gives one warning and is skipped.
    EXPECT_EQ(logs.records_starting("WARNING"), std::vector<std::string>(3, "WARNING - Received unencrypted data"));
    // The first record is the envelope's own.
    EXPECT_EQ(logs.records_starting("ERROR"),
              (std::vector<std::string>{"ERROR - Decryption failed", "ERROR - Failed to decrypt operation"}));
    // Skipping never drops the connection, so one connection serves all five messages.
    EXPECT_EQ(connections().size(), 1u);
}

// With an empty private key nothing can be opened, so every operation is skipped and the pull
// would wait for ever; it is cancelled once both skips are logged.
TEST_F(SyncTest, ACellWithoutKeySkipsEveryOperation) {
    TempDir keyless;
    testing::write_credentials(keyless.path(), "own-cell", "");
    settings.credentials_path = keyless.path();
    server.wss().script(sync_path, WssScript::pushing({pushed_operation(Json::object()), pushed_operation(Json::object())}));
    SyncSequence operations = cell().sync();
    LogCapture logs;
    const auto skipped = [&] { return logs.records_starting("ERROR - Failed to decrypt operation"); };
    // A non-null error shows that the pull ended by cancellation and did not return an operation.
    EXPECT_NE(cancelled_pull(operations, [&] { return skipped().size() >= 2; }), nullptr);
    EXPECT_EQ(skipped().size(), 2u);
    EXPECT_EQ(connections().size(), 1u);
}

TEST_F(SyncTest, MessagesThatAreNoOperationEndTheConnection) {
    // An envelope whose plaintext is a JSON array, sealed by the independent peer.
    const Json array_envelope = testing::run_python_peer(Json::array(
        {{{"op", "seal"}, {"public_pem", own_keys().public_pem}, {"plaintext_b64", base64_encode("[1, 2]")}}}))[0];
    // The JSON text of the peer's envelope is spliced into data.encrypted, giving a message that
    // decrypts correctly but does not yield an object.
    const std::string sealed_array = R"({"data": {"encrypted": )" + to_json_text(array_envelope) + "}}";
    const struct {
        std::string name;
        std::string message;
    } cases[] = {
        {"not JSON", "not json"},
        {"an array", "[1, 2]"},
        {"a text", R"("data")"},
        {"an envelope without nonce", R"({"data": {"encrypted": {"ciphertext": "AAAA", "ephemeralPublicKey": "AAAA"}}})"},
        {"an envelope that does not decode",
         R"({"data": {"encrypted": {"ciphertext": "AAAAA", "nonce": "AAAAA", "ephemeralPublicKey": "AAAAA"}}})"},
        {"an envelope that is a text", R"({"data": {"encrypted": "sealed"}})"},
        {"an opened array", sealed_array},
        {"nested too deeply", R"({"data": )" + std::string(100000, '[') + std::string(100000, ']') + "}"},
    };
    const Json wanted{{"after", "reconnect"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first connection pushes the bad message and the second pushes the wanted operation,
        // so a pull that returns proves a reconnect.
        server.wss().script(sync_path, {WssScript::pushing({c.message}), WssScript::pushing({pushed_operation(wanted)})});
        // The cell and server are shared across cases, so records pile up and this case's
        // connections start at index before.
        const std::size_t before = connections().size();
        SyncSequence operations = cell().sync();
        LogCapture logs;
        EXPECT_EQ(pull(operations)["data"], wanted);

        const auto errors = logs.records_starting("ERROR");
        ASSERT_EQ(errors.size(), 1u) << logs.text();
        EXPECT_TRUE(errors[0].starts_with("ERROR - Error in receive loop: ")) << errors[0];
        // The single reconnect waits 0.1 s, which is twice retry_delay 0.05.
        EXPECT_EQ(logs.records_starting("INFO - Reconnecting"), std::vector<std::string>{"INFO - Reconnecting in 0.1s"});
        const auto all = connections();
        ASSERT_EQ(all.size(), before + 2);
        // The client itself closes the bad connection, with normal close code 1000.
        EXPECT_TRUE(server.wss().wait_for(
            sync_path, [&](const auto& records) { return records[before].ended; }, 5s));
        EXPECT_EQ(connections()[before].close_code, 1000);
    }
}

TEST_F(SyncTest, EveryConnectionStartsWithTheSameAuthRecordAndALostOneIsReopenedAfterTheFirstDelay) {
    const Json wanted{{"n", 1}};
    // The first three connections are closed by the server with 4000 after the client's first
    // message; the fourth delivers.
    server.wss().script(sync_path, {WssScript::closing_after_first(4000, "go away"), WssScript::closing_after_first(4000, "go away"),
                                    WssScript::closing_after_first(4000, "go away"), WssScript::pushing({pushed_operation(wanted)})});
    SyncSequence operations = cell().sync();
    LogCapture logs;
    EXPECT_EQ(pull(operations)["data"], wanted);

    const auto all = connections();
    ASSERT_EQ(all.size(), 4u);
    // Every connection sends the identical auth text, timestamp included.
    for (const auto& c : all) EXPECT_EQ(c.messages.at(0), all[0].messages.at(0));
    EXPECT_EQ(logs.records_starting("WARNING"), std::vector<std::string>(3, "WARNING - Connection closed: 4000 - go away"));
    // The counter starts again with every connection that opened.
    EXPECT_EQ(logs.records_starting("INFO - Reconnecting"), std::vector<std::string>(3, "INFO - Reconnecting in 0.1s"));
    // Each of the four connections authenticates once, so four records.
    EXPECT_EQ(logs.records_starting("INFO - Connected"), std::vector<std::string>(4, "INFO - Connected and authenticated to own-cell"));
    // The 0.1 s wait really passes between consecutive openings.
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i].opened - all[i - 1].opened, 100ms);
}

// With retry_delay 0.001 and cap 0.032 the waits double: 0.002, 0.004, 0.008, 0.016, 0.032, and
// then stay at 0.032.
TEST_F(SyncTest, FailedStartsWaitTwiceAsLongUpToTheCap) {
    settings.retry_delay = 0.001;
    settings.max_retry_delay = 0.032;
    server.wss().script(sync_path, WssScript::refusing(403));
    SyncSequence operations = cell().sync();
    LogCapture logs;
    // Every start is refused with HTTP 403; eight recorded attempts mean at least seven waits, and
    // then the pull is cancelled.
    EXPECT_TRUE(is_cancellation(cancelled_pull(operations, connections_reach(8))));

    auto delays = logs.records_starting("INFO - Reconnecting");
    ASSERT_GE(delays.size(), 7u);
    delays.resize(7);
    EXPECT_EQ(delays, (std::vector<std::string>{"INFO - Reconnecting in 0.002s", "INFO - Reconnecting in 0.004s",
                                                "INFO - Reconnecting in 0.008s", "INFO - Reconnecting in 0.016s",
                                                "INFO - Reconnecting in 0.032s", "INFO - Reconnecting in 0.032s",
                                                "INFO - Reconnecting in 0.032s"}));
    const auto errors = logs.records_starting("ERROR");
    ASSERT_FALSE(errors.empty());
    for (const auto& e : errors) EXPECT_EQ(e, "ERROR - WebSocket error: server rejected WebSocket connection: HTTP 403");
    const auto all = connections();
    for (std::size_t i = 1; i < 6; ++i) {
        // 1000 << i microseconds is the i-th wait: for i = 1, 2000 µs matches "0.002s", and for i
        // = 5, 32000 µs matches "0.032s".
        EXPECT_GE(all[i].opened - all[i - 1].opened, std::chrono::microseconds(1000 << i)) << i;
    }
}

TEST_F(SyncTest, OtherFailuresToStartAreGeneralErrors) {
    // The client does not trust this server's CA, so the TLS handshake fails.
    TestServer untrusted({.alt_names = {"IP:127.0.0.1"}, .untrusted_ca = true});
    const struct {
        std::string network;
        std::string error;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(closed_port()), "ERROR - General error in sync: Cannot connect to 127.0.0.1:"},
        {untrusted.host(), "ERROR - General error in sync: TLS handshake with " + untrusted.host() +
                               " failed: certificate verify failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network);
        settings.network = c.network;
        // Resetting makes cell() build a new Cell with this case's network.
        _cell.reset();
        SyncSequence operations = cell().sync();
        LogCapture logs;
        // The result is ignored; the test only needs the first error and reconnect record before
        // the cancellation.
        cancelled_pull(operations, [&] { return !logs.records_starting("INFO - Reconnecting").empty(); });
        const auto errors = logs.records_starting("ERROR");
        ASSERT_FALSE(errors.empty());
        EXPECT_TRUE(errors[0].starts_with(c.error)) << errors[0];
        // These failures still lead to the first reconnect delay, 0.1 s.
        EXPECT_EQ(logs.records_starting("INFO - Reconnecting")[0], "INFO - Reconnecting in 0.1s");
    }
}

TEST_F(SyncTest, SilenceLongerThanTheReceiveWaitChangesNothing) {
    // The push comes 2.5 s after connecting, longer than the 1 s timeout, and must not count as a
    // lost connection.
    settings.timeout = 1s;
    const Json wanted{{"late", true}};
    WssScript late = WssScript::pushing({pushed_operation(wanted)});
    late.push_delay = 2500ms;
    server.wss().script(sync_path, late);
    SyncSequence operations = cell().sync();
    LogCapture logs;
    EXPECT_EQ(pull(operations)["data"], wanted);
    EXPECT_EQ(connections().size(), 1u);
    // Only the two start records appear: no warning, error or reconnect.
    EXPECT_EQ(logs.records(), (std::vector<std::string>{"INFO - Starting sync with own-cell",
                                                        "INFO - Connected and authenticated to own-cell"}));
}

TEST_F(SyncTest, AConnectionWhosePingsGoUnansweredIsLost) {
    // One-second pings and timeout; the deaf script never answers pings, so the first connection
    // is lost and the second delivers.
    settings.websocket_ping_interval = 1;
    settings.websocket_ping_timeout = 1;
    const Json wanted{{"n", 1}};
    server.wss().script(sync_path, {WssScript::deaf(), WssScript::pushing({pushed_operation(wanted)})});
    SyncSequence operations = cell().sync();
    LogCapture logs;
    EXPECT_EQ(pull(operations)["data"], wanted);
    EXPECT_EQ(logs.records_starting("WARNING"), std::vector<std::string>{"WARNING - Connection closed: 1011 - keepalive ping timeout"});
    EXPECT_EQ(connections().size(), 2u);
}

TEST_F(SyncTest, PingsGoOnWhileAnOperationIsHandedOver) {
    settings.websocket_ping_interval = 1;
    settings.websocket_ping_timeout = 1;
    // While the first is handed over, the second waits in the queue of one.
    server.wss().script(sync_path, WssScript::pushing({pushed_operation(Json{{"n", 1}}), pushed_operation(Json{{"n", 2}})}));
    SyncSequence operations = cell().sync();
    LogCapture logs;
    EXPECT_EQ(pull(operations)["data"]["n"], 1);
    // The consumer holds operation 1 for 3.5 s; at least three pings in that time show keep-alive
    // goes on meanwhile.
    run_for(io, 3500ms);
    EXPECT_GE(connections().at(0).pings, 3u);
    EXPECT_EQ(pull(operations)["data"]["n"], 2);
    EXPECT_EQ(connections().size(), 1u);
    // No warning means no ping ever counted as unanswered.
    EXPECT_TRUE(logs.records_starting("WARNING").empty()) << logs.text();
}

TEST_F(SyncTest, AConsumerThatHoldsAnOperationWhileMoreArriveKeepsTheConnection) {
    settings.websocket_ping_interval = 1;
    settings.websocket_ping_timeout = 1;
    // While the first is handed over, the second waits in the queue and the third in the
    // reader's hand, so that nothing is read: the unanswerable pong does not count as lost.
    server.wss().script(sync_path, WssScript::pushing({pushed_operation(Json{{"n", 1}}), pushed_operation(Json{{"n", 2}}),
                                                       pushed_operation(Json{{"n", 3}})}));
    SyncSequence operations = cell().sync();
    LogCapture logs;
    EXPECT_EQ(pull(operations)["data"]["n"], 1);
    run_for(io, 3500ms);
    EXPECT_EQ(pull(operations)["data"]["n"], 2);
    EXPECT_EQ(pull(operations)["data"]["n"], 3);
    // With all three operations taken, another 2.5 s passes with at least two pings and the
    // connection kept.
    run_for(io, 2500ms);
    EXPECT_GE(connections().at(0).pings, 2u);
    EXPECT_EQ(connections().size(), 1u);
    EXPECT_TRUE(logs.records_starting("WARNING").empty()) << logs.text();
}

// The pull is cancelled only once the auth record is on the wire and both start records are
// logged, so the cancellation hits a live connection.
TEST_F(SyncTest, CancellingThePullClosesTheConnectionQuietlyAndForGood) {
    server.wss().script(sync_path, WssScript{});
    SyncSequence operations = cell().sync();
    LogCapture logs;
    const auto error = cancelled_pull(operations, [&] {
        const auto c = connections();
        return !c.empty() && !c[0].messages.empty() && logs.records().size() == 2;
    });
    EXPECT_TRUE(is_cancellation(error));
    EXPECT_TRUE(server.wss().wait_for(
        sync_path, [](const auto& c) { return c.size() == 1 && c[0].ended; }, 5s));
    // The close is a normal one, code 1000.
    EXPECT_EQ(connections().at(0).close_code, 1000);
    run_for(io, 300ms);
    // Cancellation does not lead to a reconnect: 300 ms later there is still only one connection.
    EXPECT_EQ(connections().size(), 1u);
    // Closing after cancellation logs nothing beyond the two start records.
    EXPECT_EQ(logs.records(), (std::vector<std::string>{"INFO - Starting sync with own-cell",
                                                        "INFO - Connected and authenticated to own-cell"}));
    EXPECT_THROW(pull(operations), std::logic_error);
}

TEST_F(SyncTest, CancellingDuringTheBackOffEndsTheSequence) {
    // retry_delay 0.2 makes the first logged wait 0.4 s, and the cancellation arrives during that
    // wait.
    settings.retry_delay = 0.2;
    server.wss().script(sync_path, WssScript::refusing(503));
    SyncSequence operations = cell().sync();
    LogCapture logs;
    EXPECT_TRUE(is_cancellation(
        cancelled_pull(operations, [&] { return !logs.records_starting("INFO - Reconnecting").empty(); })));
    // 800 ms covers the 0.4 s wait, so a second connection would show up here if the back-off went
    // on.
    run_for(io, 800ms);
    EXPECT_EQ(connections().size(), 1u);
}

// Operation 2 is still queued when close() is called; close must drop it and end the connection.
TEST_F(SyncTest, ClosingTheSequenceWhileAnOperationIsHandedOverClosesTheConnection) {
    server.wss().script(sync_path, WssScript::pushing({pushed_operation(Json{{"n", 1}}), pushed_operation(Json{{"n", 2}})}));
    SyncSequence operations = cell().sync();
    EXPECT_EQ(pull(operations)["data"]["n"], 1);
    // The capture starts after the first pull, so it sees only what close produces, which must be
    // nothing.
    LogCapture logs;
    auto closing = start_on(io, operations.close());
    finish(io, closing);
    EXPECT_TRUE(server.wss().wait_for(
        sync_path, [](const auto& c) { return c.size() == 1 && c[0].ended; }, 5s));
    EXPECT_EQ(connections().at(0).close_code, 1000);
    run_for(io, 300ms);
    EXPECT_EQ(connections().size(), 1u);
    EXPECT_TRUE(logs.records().empty()) << logs.text();
    // A closed sequence behaves like a cancelled one: any further pull throws logic_error.
    EXPECT_THROW(pull(operations), std::logic_error);
}

}  // namespace
}  // namespace veltrane
