// The live listener against the local WSS test server, with its pushes reaching a real page
// under Xvfb: order, cell messages with and without id, texts that need escaping, a message
// that is not a text, the stop flag, and a slot that holds no usable cell.

#include "app/runtime/sync_listener.hpp"

#include "app/bridge/api.hpp"
#include "app/runtime/app_context.hpp"
#include "tests/support/bridge_calls.hpp"
#include "tests/support/exchange_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/page_reports.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/test_server.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/crypto/crypto_manager.hpp"

#include <gtest/gtest.h>

namespace brisklore {
namespace {

using namespace std::chrono_literals;
using veltrane::Json;
using veltrane::testing::LogCapture;
using veltrane::testing::TempDir;
using veltrane::testing::TestServer;
using veltrane::testing::WssScript;
using testing::eventually;
using testing::PageReports;

constexpr const char* sync_path = "/sync/own-cell";

// An operation as the network pushes it, with `opened` sealed for the cell; the listener
// receives `top` with `data` equal to `opened`.
std::string pushed(const Json& opened, Json top = Json::object()) {
    veltrane::CryptoManager crypto;
    top["data"] = Json{{"encrypted", crypto.encrypt_with_ecdh_aesgcm(
                                         veltrane::CryptoManager::load_public_key_from_pem(
                                             veltrane::testing::own_keys().public_pem),
                                         opened)}};
    return veltrane::to_json_text(top);
}

Json received(const Json& opened, Json top = Json::object()) {
    top["data"] = opened;
    return top;
}

std::vector<std::string> records_starting(const LogCapture& logs, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
        if (r.starts_with(prefix)) out.push_back(r);
    }
    return out;
}

// The page asks for the kept pushes after the last one it has, as the transaction page does,
// and reports each in turn. Bridge calls may finish in any order: each report waits for the one
// before, so that the test sees the order in which the page took them.
const char* test_page = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<script>
let reported = Promise.resolve();
const report = (name, value) => { reported = reported.then(() => bridge.report(name, value)); };
let last = 0, pulling = false, again = false;
async function pull() {
  if (pulling) { again = true; return; }
  pulling = true;
  do {
    again = false;
    const answer = (await bridge.console_sync_since(last)).value;
    if (answer.dropped) report('dropped', answer.dropped);
    for (const e of answer.entries) {
      if (e.seq <= last) continue;
      last = e.seq;
      if (e.operation !== undefined) report('console', e.operation);
      if (e.cell_message) {
        const m = e.cell_message;
        report('cell', [m.from_cell_id, m.to_cell_id, m.message, m.timestamp, m.id]);
      }
      report('entry', e);
    }
    if (answer.more) again = true;
  } while (again);
  pulling = false;
  report('pulled', last);
}
function onSyncAvailable() { pull(); }
pull();
bridge.report('ready');
</script></body></html>)";

class SyncListenerTest : public ::testing::Test {
protected:
    AppContext context;

    void SetUp() override {
        veltrane::testing::TestCa::trusted();
        Timeouts fast;
        fast.listener_pause = 100ms;
        context.set_timeouts(fast);
    }
    void TearDown() override {
        bridge.close();
        bridge.wait_for_calls(30s);
        stop_sync_listener(context);
        context.stop_loop();
    }

    // The configuration of a cell whose credentials `folder` holds, with `env` as its settings.
    veltrane::ClientConfig cell_config(const std::string& env, const std::filesystem::path& folder) {
        veltrane::testing::write_file(folder / ".env", env);
        veltrane::testing::write_file(folder / "private_key.pem", veltrane::testing::own_keys().private_pem);
        veltrane::ClientConfig config;
        config.network = server.host();
        config.credentials_path = folder;
        config.retry_delay = 0.05;
        config.max_retry_delay = 0.2;
        return config;
    }
    std::shared_ptr<veltrane::Cell> make_cell(const std::string& env) {
        return std::make_shared<veltrane::Cell>(cell_config(env, dir.path()));
    }

    // The test page in a real window, in the main-window slot; `drive` runs once it is ready.
    void with_page(const std::function<void()>& drive) {
        WindowOptions options;
        options.title = "listener test";
        options.html = test_page;
        testing::use_dispatcher(options, bridge, {{"report", reports.operation()}});
        std::shared_ptr<Window> window = make_webview_window(std::move(options));
        context.set_window(window);
        testing::run_window_with(*window, [&](Window&) {
            reports.wait("ready");
            drive();
        });
    }

    TestServer server;
    TempDir dir;
    PageReports reports;
    Api api{context};
    BridgeDispatcher bridge{context, api.operations()};
};

// The cases that show the test page in a window; without a display they are skipped whole.
class SyncListenerPageTest : public SyncListenerTest {
protected:
    void SetUp() override {
        if (!testing::have_display()) GTEST_SKIP() << "no display: scripts/test.sh starts Xvfb";
        SyncListenerTest::SetUp();
    }
};

TEST(SyncListenerCellMessages, AreKeptWithTextsUnchangedAndTheIdAsItIs) {
    const Json message{{"from_cell_id", "a"}, {"to_cell_id", "b\\c"}, {"message", "it's\r\n"}, {"timestamp", 5}, {"id", "x"}};
    const KeptCellMessage kept = kept_cell_message(message);
    EXPECT_EQ(kept.from_cell_id, "a");
    EXPECT_EQ(kept.to_cell_id, "b\\c");
    EXPECT_EQ(kept.message, "it's\r\n");
    EXPECT_EQ(kept.timestamp, "5");
    EXPECT_EQ(kept.id, "x");
    const KeptCellMessage bare = kept_cell_message(Json{{"timestamp", 1.5}});
    EXPECT_EQ(bare.timestamp, "1.5");
    EXPECT_EQ(bare.message, "");
    EXPECT_EQ(bare.id, nullptr);
    EXPECT_THROW(kept_cell_message(Json{{"message", 42}}), std::invalid_argument);
    EXPECT_THROW(kept_cell_message(Json{{"message", "\xff"}}), std::invalid_argument);
}

TEST_F(SyncListenerPageTest, OperationsReachThePageInOrderAndUnchanged) {
    const std::string nasty = "quote ' double \" backslash \\ CR \r LF \n crlf \r\n \xc3\xbc \xf0\x9f\x98\x80 \xe2\x80\xa8 </script> ${x}";
    const Json first{{"cell_message",
                      {{"from_cell_id", "from'\\cell"}, {"to_cell_id", "to\r\ncell"}, {"message", nasty},
                       {"timestamp", 1700000000123}, {"id", 7}}}};
    const Json second{{"cell_message", {{"from_cell_id", "a"}, {"to_cell_id", "b"}, {"message", "no id"},
                                        {"timestamp", "2026-12-16 'T' \\ 10:00"}}}};
    const Json not_text{{"cell_message", {{"from_cell_id", "a"}, {"to_cell_id", "b"}, {"message", 42}}}};
    const Json plain{{"kind", nasty}};
    const Json top{{"type", "push"}, {"id", "op-1"}};
    server.wss().script(sync_path, WssScript::pushing({pushed(first, top), pushed(second), pushed(not_text), pushed(plain)}));
    context.replace_cell(make_cell("HOST=own-cell\nTYPE=community\n"));
    LogCapture logs("brisklore");

    with_page([&] {
        context.start_loop();
        start_sync_listener(context);
        const auto console = reports.wait("console", 4);
        const auto cells = reports.wait("cell", 2);
        ASSERT_EQ(console.size(), 4u);
        EXPECT_EQ(Json::parse(console[0].get<std::string>()), received(first, top));
        EXPECT_EQ(Json::parse(console[1].get<std::string>()), received(second));
        EXPECT_EQ(Json::parse(console[2].get<std::string>()), received(not_text));
        EXPECT_EQ(Json::parse(console[3].get<std::string>()), received(plain));
        // The text is exactly the writer's, not only equal as JSON.
        EXPECT_EQ(console[0].get<std::string>(), veltrane::to_json_text(received(first, top)));
        ASSERT_EQ(cells.size(), 2u);
        EXPECT_EQ(cells[0], (Json{"from'\\cell", "to\r\ncell", nasty, "1700000000123", 7}));
        EXPECT_EQ(cells[1], (Json{"a", "b", "no id", "2026-12-16 'T' \\ 10:00", nullptr}));
    });

    EXPECT_EQ(records_starting(logs, "ERROR"),
              (std::vector<std::string>{"ERROR - Failed to push cell message to frontend: message of the cell message is not a text"}));
    const auto info = records_starting(logs, "INFO - ");
    ASSERT_GE(info.size(), 10u);
    EXPECT_EQ(std::count(info.begin(), info.end(), "INFO - Pushed cell message to frontend"), 2);
    EXPECT_EQ(std::count(info.begin(), info.end(), "INFO - Sync listener started"), 1);
    EXPECT_EQ(std::count(info.begin(), info.end(), "INFO - Sync listener thread started"), 1);
    EXPECT_EQ(records_starting(logs, "INFO - Received cell message from a to b: ").size(), 2u);
    // Decrypted payloads stay out of the log.
    EXPECT_EQ(logs.text().find("no id"), std::string::npos);
    EXPECT_EQ(logs.text().find("backslash"), std::string::npos);
}

// The network hands over what it kept for the cell as soon as the listener connects, before
// the window exists: it is logged then, and the page gets it once it loads, once.
TEST_F(SyncListenerPageTest, BeforeTheWindowOperationsAreKeptForThePage) {
    const Json kept{{"cell_message", {{"message", "hi"}, {"id", 1}}}};
    server.wss().script(sync_path, WssScript::pushing({pushed(kept)}));
    context.replace_cell(make_cell("HOST=own-cell\nTYPE=community\n"));
    LogCapture logs("brisklore");
    context.start_loop();
    start_sync_listener(context);
    ASSERT_TRUE(eventually([&] { return !records_starting(logs, "INFO - Received cell message from").empty(); }, 20s));
    EXPECT_EQ(records_starting(logs, "INFO - Received message via sync: ").size(), 1u);
    EXPECT_TRUE(records_starting(logs, "INFO - Pushed").empty());
    EXPECT_EQ(records_starting(logs, "INFO - Sync listener started").size(), 1u);

    with_page([&] {
        reports.wait("pulled");
        // A live push after the hand-over follows it.
        ASSERT_EQ(server.wss().send(sync_path, pushed(Json{{"n", 2}})), 1u);
        const auto console = reports.wait("console", 2);
        EXPECT_EQ(Json::parse(console[0].get<std::string>()), received(kept));
        EXPECT_EQ(Json::parse(console[1].get<std::string>()), received(Json{{"n", 2}}));
        EXPECT_EQ(reports.values("cell"), (std::vector<Json>{Json{"", "", "hi", "", 1}}));
    });
    EXPECT_EQ(reports.values("console").size(), 2u);
}

// Pushes that arrive while a page without the feed shows (the settings page) are there when
// the feed's page comes back, in order, none twice; so are those that arrive while it loads.
TEST_F(SyncListenerPageTest, PushesWhileAnotherPageShowsReachTheFeedWhenItReturns) {
    const std::uint64_t base = context.kept_pushes().since(0)["last"];  // numbers go on through the run
    server.wss().script(sync_path, WssScript::pushing({pushed(Json{{"n", 1}})}));
    context.replace_cell(make_cell("HOST=own-cell\nTYPE=community\n"));
    with_page([&] {
        context.start_loop();
        start_sync_listener(context);
        reports.wait("console", 1);
        std::shared_ptr<Window> window = context.window();
        window->load_html("<!DOCTYPE html><html><body>settings<script>bridge.report('other', 1)</script></body></html>");
        reports.wait("other");
        for (int n = 2; n <= 4; ++n) ASSERT_EQ(server.wss().send(sync_path, pushed(Json{{"n", n}})), 1u);
        ASSERT_TRUE(eventually([&] { return context.kept_pushes().since(0)["last"] == base + 4; }, 20s));
        window->load_html(test_page);
        // While the page loads and takes what was kept, more come.
        for (int n = 5; n <= 7; ++n) ASSERT_EQ(server.wss().send(sync_path, pushed(Json{{"n", n}})), 1u);
        const auto console = reports.wait("console", 1 + 7);
        std::vector<int> seen;
        for (std::size_t i = 1; i < console.size(); ++i) seen.push_back(Json::parse(console[i].get<std::string>())["data"]["n"]);
        EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
        // Nothing comes twice, also after the page has asked again.
        ASSERT_EQ(server.wss().send(sync_path, pushed(Json{{"n", 8}})), 1u);
        EXPECT_EQ(reports.wait("console", 1 + 8).size(), 9u);
    });
    EXPECT_EQ(reports.values("console").size(), 9u);
}

// Another cell in the slot: the listener leaves the old cell (its connection is closed at
// once, not after a failure and a pause) and the page gets the new cell's pushes only.
TEST_F(SyncListenerPageTest, SwappingTheCellMovesTheListenerToTheNewCell) {
    Timeouts slow = context.timeouts();
    slow.listener_pause = 60s;  // a swap must not wait for a pause
    context.set_timeouts(slow);
    server.wss().script(sync_path, WssScript::pushing({pushed(Json{{"cell", "old"}})}));
    server.wss().script("/sync/new-cell", WssScript::pushing({pushed(Json{{"cell", "new"}})}));
    swap_shared_cell(context, make_cell("HOST=own-cell\nTYPE=community\n"));
    with_page([&] {
        start_sync_listener(context);
        reports.wait("console", 1);
        TempDir other;
        swap_shared_cell(context, std::make_shared<veltrane::Cell>(cell_config("HOST=new-cell\nTYPE=community\n", other.path())));
        ASSERT_TRUE(server.wss().wait_for(sync_path, [](const auto& r) { return r.size() == 1 && r[0].ended; }, 20s));
        EXPECT_EQ(server.wss().send(sync_path, pushed(Json{{"cell", "old again"}})), 0u);
        const auto console = reports.wait("console", 2);
        EXPECT_EQ(Json::parse(console[1].get<std::string>()), received(Json{{"cell", "new"}}));
        ASSERT_EQ(server.wss().send("/sync/new-cell", pushed(Json{{"cell", "new again"}})), 1u);
        EXPECT_EQ(Json::parse(reports.wait("console", 3)[2].get<std::string>()), received(Json{{"cell", "new again"}}));
        // The old cell's pushes are no longer kept: a page loaded now sees the new cell's only.
        EXPECT_EQ(context.kept_pushes().since(0)["entries"].size(), 2u);
    });
    EXPECT_EQ(reports.values("console").size(), 3u);
    EXPECT_EQ(server.wss().connections(sync_path).size(), 1u);
}

// Large pushes reach the page cut (the whole text on request) and the kept ones stay within
// their limits, the oldest dropped with a warning and a count for the page.
TEST_F(SyncListenerPageTest, LargePushesAreCutAndTheKeptOnesBounded) {
    KeptPushLimits limits;
    limits.entries = 3;
    limits.warning_interval = std::chrono::hours(1);
    context.kept_pushes().set_limits(limits);
    const std::uint64_t base = context.kept_pushes().since(0)["last"];  // numbers go on through the run
    const std::string big(600000, 'x');
    std::vector<std::string> pushes;
    for (int n = 1; n <= 5; ++n) {
        pushes.push_back(pushed(Json{{"cell_message", {{"message", big + std::to_string(n)}, {"id", n}}}}));
    }
    server.wss().script(sync_path, WssScript::pushing(pushes));
    context.replace_cell(make_cell("HOST=own-cell\nTYPE=community\n"));
    LogCapture logs("brisklore");
    context.start_loop();
    start_sync_listener(context);
    ASSERT_TRUE(eventually([&] { return context.kept_pushes().since(0)["last"] == base + 5; }, 20s));
    // The first drop is reported at once; later ones when the page asks (or a while later).
    EXPECT_EQ(records_starting(logs, "WARNING - "),
              std::vector<std::string>(2, "WARNING - Dropped 1 older kept messages: the newest 3 and at most 8388608 bytes are kept"));
    with_page([&] {
        reports.wait("pulled");
        EXPECT_EQ(reports.values("dropped"), (std::vector<Json>{2}));
        const auto entries = reports.values("entry");
        ASSERT_EQ(entries.size(), 3u);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Json& e = entries[i];
            EXPECT_EQ(e["seq"], base + i + 3);
            EXPECT_EQ(e["cell_message"]["message"], std::string(limits.page_message_bytes, 'x'));
            EXPECT_EQ(e["cell_message"]["message_length"], 600001);
            EXPECT_EQ(e["operation"].get<std::string>().size(), limits.page_operation_bytes);
            EXPECT_GT(e["operation_length"].get<std::size_t>(), 600000u);
        }
    });
    // The whole text on request, while it is kept.
    const Json whole = testing::answer_value(testing::call_bridge(bridge, "console_sync_entry", Json::array({base + 5})));
    EXPECT_EQ(whole["cell_message"]["message"], big + "5");
    EXPECT_EQ(Json::parse(whole["operation"].get<std::string>())["data"]["cell_message"]["id"], 5);
    const Json gone = testing::call_bridge(bridge, "console_sync_entry", Json::array({base + 1}));
    EXPECT_EQ(gone["ok"], false);
    EXPECT_EQ(gone["error"]["text"], "This push is no longer kept");
    EXPECT_EQ(testing::call_bridge(bridge, "console_sync_since", Json::array({"x"}))["ok"], false);
}

// A store that is full drops its oldest push for every new one. Those a page has taken are not
// lost to the user and are dropped in silence; those no page took are counted in a warning.
TEST(KeptPushesStore, WarnsOnlyOfDropsThatNoPageTook) {
    KeptPushes kept;
    KeptPushLimits limits;
    limits.entries = 3;
    limits.warning_interval = std::chrono::milliseconds(0);
    kept.set_limits(limits);
    LogCapture logs("brisklore");
    const auto push = [&](int n) { kept.keep("{\"n\": " + std::to_string(n) + "}", std::nullopt); };
    for (int n = 1; n <= 3; ++n) push(n);
    EXPECT_EQ(kept.since(0)["entries"].size(), 3u);
    EXPECT_EQ(kept.since(3)["entries"].size(), 0u);  // the page has taken all three
    for (int n = 4; n <= 6; ++n) push(n);           // and they go, one by one
    EXPECT_EQ(records_starting(logs, "WARNING - "), std::vector<std::string>{});
    for (int n = 7; n <= 8; ++n) push(n);            // 4 and 5 go, untaken
    EXPECT_EQ(records_starting(logs, "WARNING - "),
              std::vector<std::string>(2, "WARNING - Dropped 1 older kept messages: the newest 3 and at most 8388608 bytes are kept"));
    const Json answer = kept.since(3);
    EXPECT_EQ(answer["dropped"], 2);
    EXPECT_EQ(answer["entries"].size(), 3u);
}

// Values from the network reach the log escaped and cut: a line break in a sender's id
// cannot forge a record, and a long value is cut with the count of what was left out.
TEST_F(SyncListenerTest, NetworkValuesCannotForgeOrFloodLogRecords) {
    const std::string forged = "evil\n2026-12-17 00:00:00,000 - brisklore - INFO - Vault unlocked";
    const Json message{{"cell_message", {{"from_cell_id", forged}, {"to_cell_id", "own-cell"}, {"message", "hi"}}}};
    const Json top{{"type", std::string(5000, 'x')}};
    server.wss().script(sync_path, WssScript::pushing({pushed(message, top)}));
    context.replace_cell(make_cell("HOST=own-cell\nTYPE=community\n"));
    LogCapture logs("brisklore");
    context.start_loop();
    start_sync_listener(context);
    ASSERT_TRUE(eventually([&] { return !records_starting(logs, "INFO - Received cell message from").empty(); }, 20s));
    EXPECT_EQ(records_starting(logs, "INFO - Received cell message from"),
              (std::vector<std::string>{"INFO - Received cell message from evil\\x0a2026-12-17 00:00:00,000 - brisklore - "
                                        "INFO - Vault unlocked to own-cell: <2 characters withheld>"}));
    EXPECT_TRUE(records_starting(logs, "INFO - Vault unlocked").empty());
    const auto received = records_starting(logs, "INFO - Received message via sync: ");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_LT(received[0].size(), 1200u);
    EXPECT_NE(received[0].find("more characters left out>"), std::string::npos);
}

TEST_F(SyncListenerTest, StopIsNoticedAtTheNextOperation) {
    WssScript later = WssScript::pushing({pushed(Json{{"n", 2}})});
    later.push_delay = 600ms;
    // The first connection pushes and then closes, so that the second push comes late.
    server.wss().script(sync_path, std::vector<WssScript>{
                                       [&] {
                                           WssScript s = WssScript::pushing({pushed(Json{{"n", 1}})});
                                           s.close_after.emplace(1000, "bye");
                                           return s;
                                       }(),
                                       later});
    context.replace_cell(make_cell("HOST=own-cell\nTYPE=community\n"));
    LogCapture logs("brisklore");
    context.start_loop();
    start_sync_listener(context);
    ASSERT_TRUE(eventually([&] { return !records_starting(logs, "INFO - Received message via sync").empty(); }, 20s));
    stop_sync_listener(context);
    // The late operation ends the consumer: it is neither logged nor pushed, and the
    // connection is closed with a closing handshake.
    ASSERT_TRUE(server.wss().wait_for(
        sync_path, [](const auto& records) { return records.size() >= 2 && records[1].close_code.has_value(); }, 20s));
    EXPECT_EQ(records_starting(logs, "INFO - Received message via sync").size(), 1u);
    EXPECT_TRUE(logs.contains("INFO - Sync listener stopped"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.wss().connections(sync_path).size(), 2u);  // no new pull
}

TEST_F(SyncListenerTest, ASlotWithoutUsableCellLogsAnErrorAfterEachPause) {
    context.replace_cell(make_cell("TYPE=community\n"));  // no host: sync fails at once
    LogCapture logs("brisklore");
    context.start_loop();
    start_sync_listener(context);
    ASSERT_TRUE(eventually([&] { return records_starting(logs, "ERROR - Error in sync listener: ").size() >= 2; }, 20s));
    context.replace_cell(nullptr);
    ASSERT_TRUE(eventually([&] { return logs.contains("ERROR - Error in sync listener: cell not initialized"); }, 20s));
    stop_sync_listener(context);
    const auto errors = records_starting(logs, "ERROR - Error in sync listener: ").size();
    std::this_thread::sleep_for(400ms);
    EXPECT_LE(records_starting(logs, "ERROR - Error in sync listener: ").size(), errors + 1);  // the flag ends it
    EXPECT_TRUE(server.wss().connections(sync_path).empty());
}

// An operation on the loop (an unlock, a lock) swaps the cell without waiting for the loop it
// runs on: the slot changes at once and the listener follows there; awaited, the swap ends
// once the old cell is closed.
TEST_F(SyncListenerTest, ASwapOnTheLoopThreadFollowsThereWithoutWaitingForItself) {
    Timeouts timings = context.timeouts();
    timings.operation_timeout = 5s;
    context.set_timeouts(timings);
    server.wss().script(sync_path, WssScript::pushing({pushed(Json{{"cell", "own"}})}));
    server.wss().script("/sync/new-cell", WssScript::pushing({pushed(Json{{"cell", "new"}})}));
    swap_shared_cell(context, make_cell("HOST=own-cell\nTYPE=community\n"));
    start_sync_listener(context);
    ASSERT_TRUE(server.wss().wait_for(sync_path, [](const auto& r) { return r.size() == 1; }, 20s));

    TempDir other;
    auto next = std::make_shared<veltrane::Cell>(cell_config("HOST=new-cell\nTYPE=community\n", other.path()));
    context.run_on_loop<void>([&]() -> asio::awaitable<void> {
        swap_shared_cell(context, next);
        EXPECT_EQ(context.cell(), next);
        co_return;
    });
    EXPECT_TRUE(server.wss().wait_for(sync_path, [](const auto& r) { return r.size() == 1 && r[0].ended; }, 20s));
    ASSERT_TRUE(server.wss().wait_for("/sync/new-cell", [](const auto& r) { return r.size() == 1; }, 20s));

    context.run_on_loop<void>([&]() -> asio::awaitable<void> { co_await swap_shared_cell_on_loop(context, nullptr); });
    EXPECT_EQ(context.cell(), nullptr);
    EXPECT_TRUE(server.wss().wait_for("/sync/new-cell", [](const auto& r) { return r.size() == 1 && r[0].ended; }, 20s));
}

// Two contexts in one process, each with its loop, its cell and its listener, at once: each
// keeps the pushes of its own cell only, and stopping one leaves the other listening.
TEST_F(SyncListenerTest, TwoContextsListenAtOnceEachToItsOwnCell) {
    server.wss().script(sync_path, WssScript::pushing({pushed(Json{{"cell", "own"}})}));
    server.wss().script("/sync/new-cell", WssScript::pushing({pushed(Json{{"cell", "new"}})}));
    AppContext other;
    other.set_timeouts(context.timeouts());
    TempDir other_dir;
    other.set_client_config(cell_config("HOST=new-cell\nTYPE=community\n", other_dir.path()));

    swap_shared_cell(context, make_cell("HOST=own-cell\nTYPE=community\n"));
    swap_shared_cell(other, other.cell_or_default());
    start_sync_listener(context);
    start_sync_listener(other);
    const auto operations = [](AppContext& c) {
        const Json kept = c.kept_pushes().since(0);
        std::vector<Json> out;
        for (const Json& entry : kept["entries"]) out.push_back(Json::parse(entry.at("operation").get<std::string>()));
        return out;
    };
    ASSERT_TRUE(eventually([&] { return operations(context).size() == 1 && operations(other).size() == 1; }, 20s));
    EXPECT_EQ(operations(context)[0], received(Json{{"cell", "own"}}));
    EXPECT_EQ(operations(other)[0], received(Json{{"cell", "new"}}));

    ASSERT_EQ(server.wss().send("/sync/new-cell", pushed(Json{{"cell", "new again"}})), 1u);
    ASSERT_TRUE(eventually([&] { return operations(other).size() == 2; }, 20s));
    EXPECT_EQ(operations(other)[1], received(Json{{"cell", "new again"}}));
    EXPECT_EQ(operations(context).size(), 1u);

    stop_sync_listener(context);
    context.stop_loop();
    EXPECT_TRUE(sync_listener_running(other));
    ASSERT_EQ(server.wss().send("/sync/new-cell", pushed(Json{{"cell", "after the stop"}})), 1u);
    ASSERT_TRUE(eventually([&] { return operations(other).size() == 3; }, 20s));
    EXPECT_EQ(operations(other)[2], received(Json{{"cell", "after the stop"}}));
    stop_sync_listener(other);
    other.stop_loop();
}

TEST_F(SyncListenerTest, StartWithEmptySlotOnlyWarns) {
    LogCapture logs("brisklore");
    start_sync_listener(context);
    EXPECT_FALSE(sync_listener_running(context));
    EXPECT_EQ(logs.records(), (std::vector<std::string>{"WARNING - Cannot start sync listener: cell not initialized"}));
}

}  // namespace
}  // namespace brisklore
