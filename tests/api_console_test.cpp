// The console's bridge operations through the dispatcher, against the local HTTPS/WSS test
// server, with the shared cell on the background loop; under a display, through the bridge of
// a real window.

#include "app/bridge/api.hpp"

#include "app/app_log.hpp"
#include "app/runtime/app_context.hpp"
#include "tests/api_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/exchange_fixture.hpp"
#include "tests/support/fake_window.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wss_endpoints.hpp"
#include "veltrane/transport/http_pool.hpp"
#include "veltrane/transport/network_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

namespace brisklore {
namespace {

using namespace std::chrono_literals;
using testing::answer_value;
using veltrane::Cell;
using veltrane::ClientConfig;
using veltrane::to_json_text;
using veltrane::testing::closed_port;
using veltrane::testing::eventually;
using veltrane::testing::LogCapture;
using veltrane::testing::opened_by_peer;
using veltrane::testing::own_keys;
using veltrane::testing::Reply;
using veltrane::testing::sealed_by_peer;
using veltrane::testing::stranger_keys;
using veltrane::testing::target_keys;
using veltrane::testing::TempDir;
using veltrane::testing::WssScript;
using Clock = std::chrono::steady_clock;

// Checks the console's bridge operations by routing canned replies on the test server, calling
// each operation through the fixture's `call`, and comparing the envelope with `ok_answer` or
// `failure_answer` and the app logger's records with the expected lines. ConsoleFixture runs the
// base setup, writes own-cell credentials, routes `/api/list_cells` to this directory and only
// then makes the shared cell. Tests that change the host, credentials or library time limit swap
// the cell through `use_cell`, which closes the replaced cell on the background loop. This
// directory has three entries: two whose public keys load and one whose key text cannot load,
// which drives the "Failed to load public key" cases. Tests that need the target's key, or a
// directory after the network is out of reach, reuse this same list.
Json directory() {
    return Json::array({
        {{"cell_id", "target-cell"}, {"public_key", target_keys().public_pem}, {"operator", "Target"}},
        {{"cell_id", "own-cell"}, {"public_key", own_keys().public_pem}, {"operator", "Own"}},
        {{"cell_id", "broken-cell"}, {"public_key", "not a key"}},
    });
}

// What a transaction request carried, opened with the target's key.
Json opened_request(const veltrane::testing::RecordedRequest& request) {
    // The body of a recorded transaction is parsed, and its `data.encrypted` member is opened with
    // the target's private key; only the `value` member is returned. A body that is not JSON makes
    // `Json::parse` throw, which fails the calling test.
    return opened_by_peer(target_keys().private_pem, Json::parse(request.body)["data"]["encrypted"])["value"];
}

// The 10 s default is the library's own request limit, which is separate from the context's
// operation time-out. The "library's time" case passes 1 s here so that the library gives up
// before the operation does.
ClientConfig config_for(const std::string& network, const std::filesystem::path& credentials,
                        std::chrono::seconds timeout = 10s) {
    ClientConfig config;
    config.network = network;
    config.credentials_path = credentials;
    config.timeout = timeout;
    return config;
}

// Wrapping `close` in a coroutine gives `loop_run` the function-returning-awaitable it needs, so
// the old cell is closed on the loop thread rather than on the test thread.
asio::awaitable<void> close_cell(std::shared_ptr<Cell> cell) {
    co_await cell->close();
}

// This reads the cell's own network client session, so it has to run on the loop. A cell that has
// no session yet counts as zero open connections.
asio::awaitable<std::size_t> open_connections(std::shared_ptr<Cell> cell) {
    const auto& session = cell->_network_client->_session;
    co_return session ? session->open_connections() : 0;
}

// The application's records, without the background loop's own, which may start meanwhile.
std::vector<std::string> console_records(const LogCapture& logs) {
    // `std::erase` removes every copy of the loop's start line, so a restart during a case still
    // leaves only the application's records to compare.
    auto records = logs.records();
    std::erase(records, "INFO - Async event loop started");
    return records;
}

// A case of an operation that fails: the envelope is a failure of `kind` with no value, and
// the one record is the operation's line with its text. `error` is the text, or with `prefix`
// its start where the rest is another component's wording.
struct Failure {
    // `name` labels the case in SCOPED_TRACE output.
    std::string name;
    // Payload and target are Json rather than text so that cases can pass a number, an object or
    // null and reach the type checks.
    Json payload;
    Json target;
    // The kind points at one of the `answer_kind` constants, which outlive every case.
    std::string_view kind;
    std::string error;
    // When this is set, only the start of the error text is compared, so a case can state the
    // stable part of another component's wording.
    bool prefix = false;
};

// The console's cases run against a cell of their own credentials folder, whose directory
// lists the target, the cell itself and a cell whose key does not load. `Base` gives the
// context, the server, the dispatcher and, for the window's cases, the real window.
template <class Base>
class ConsoleFixture : public Base {
protected:
    // The order of these steps matters: the base has to provide the context and server first; the
    // credentials have to exist before the cell reads the folder; and the directory route has to
    // be in place before any operation looks up a target's key.
    void SetUp() override {
        Base::SetUp();
        // When the base has skipped the test, nothing else is set up and the test body is not run.
        if (this->IsSkipped()) return;
        // The credentials name own-cell as the host, which is why an omitted or null target
        // reaches `/api/activate_tx/own-cell` and `/stream/own-cell`.
        veltrane::testing::write_credentials(dir.path(), "own-cell", own_keys().private_pem);
        this->server.route("/api/list_cells", Reply::json(Json{{"Cells", directory()}}));
        use_cell(this->server.host(), dir.path());
    }

    // Makes a cell of the folder the shared cell, closing the one it replaces on the loop.
    std::shared_ptr<Cell> use_cell(const std::string& network, const std::filesystem::path& credentials,
                                   std::chrono::seconds timeout = 10s) {
        // The replaced cell is closed and waited for before the new one is returned, so no two
        // cells of one test run at the same time.
        auto cell = std::make_shared<Cell>(config_for(network, credentials, timeout));
        // `replace_cell` hands back the previous cell, if there was one; on the first call from
        // SetUp there may be none, and nothing is closed.
        if (auto old = this->context.replace_cell(cell)) loop_run<void>([old] { return close_cell(old); });
        return cell;
    }

    template <class T>
    T loop_run(std::function<asio::awaitable<T>()> operation) {
        // The `template` keyword is required because `context` belongs to a dependent base. The
        // call blocks the test thread until the coroutine finishes on the background loop, and the
        // two limits are passed on as given.
        return this->context.loop().template run<T>(std::move(operation), 30s, 5s);
    }

    void set_operation_timeout(std::chrono::milliseconds limit) {
        // The current timings are copied and only the operation limit is changed, so every other
        // timing the context holds keeps its value.
        Timeouts timings = this->context.timeouts();
        timings.operation_timeout = limit;
        this->context.set_timeouts(timings);
    }

    // Each case gets a fresh LogCapture, so records from earlier cases cannot be counted. The
    // expected log line is the operation's prefix followed by the very text the answer carried, so
    // the record and the answer must agree even in prefix cases.
    void expect_failures(const std::string& operation, const std::vector<Failure>& cases, const std::string& line) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            LogCapture logs(app_logger_name);
            const Json answer = this->call(operation, c.payload, c.target);
            // A size of two means the envelope holds only `ok` and `error`; a `value` member here
            // would mean the console answered something of its own alongside the failure.
            ASSERT_EQ(answer.size(), 2u) << answer;  // no value: the console has no answer of its own
            ASSERT_EQ(answer["ok"], false) << answer;
            EXPECT_EQ(answer["error"]["kind"], c.kind) << answer;
            const std::string error = answer["error"]["text"].template get<std::string>();
            // For example, the "not JSON" case only requires the text to begin with
            // "[json.exception.parse_error.101] parse error"; the position details that the parser
            // adds after that are not compared.
            EXPECT_TRUE(c.prefix ? error.starts_with(c.error) : error == c.error) << error;
            EXPECT_EQ(console_records(logs), std::vector<std::string>{line + error});
        }
    }

    // The folder lives as long as the fixture; it holds the credentials and the `cells.json` cache
    // that several tests read or check.
    TempDir dir;
};

using ConsoleTest = ConsoleFixture<testing::ApiTest>;

// console_activate_tx

// The reply goes to the page unchanged, html included, in the call's one answer: nothing is
// pushed to the page beside it, with or without a window.
TEST_F(ConsoleTest, ActivateTxAnswersTheReplyUnchangedAndPushesNothingBesideIt) {
    // The reply mixes non-ASCII characters, single quotes, a JSON line separator and a null, so
    // that any re-escaping or dropping of members on the way to the page would show in the text
    // comparison.
    const Json answer = Json::parse(R"({"html": "<p>caf\u00e9 'paid' \u2028</p>", "amount": 3, "note": null})");
    server.route("/api/activate_tx/target-cell", Reply::json(Json{{"response", answer}}));

    const Json reply = answer_value(call("console_activate_tx", R"({"item": "book"})", "target-cell"));

    // Texts are compared rather than Json values because nlohmann's equality treats numbers of
    // different types as equal. Text comparison would catch 3 becoming 3.0.
    EXPECT_EQ(to_json_text(reply), to_json_text(answer));
    // The fixture's window records every script pushed to it; an empty list means the reply
    // reached the page only as the call's answer.
    EXPECT_EQ(window->scripts(), std::vector<std::string>{});
    const auto requests = server.requests("/api/activate_tx/target-cell");
    ASSERT_EQ(requests.size(), 1u);
    // The request is sealed for the target, so opening it with the target's private key shows that
    // the payload went to that cell intact.
    EXPECT_EQ(opened_request(requests[0])["item"], "book");
}

TEST_F(ConsoleTest, ActivateTxAnswersEveryReplyAsItCameWhateverTheWindow) {
    // `open` is the default, so only the last two cases name the window state.
    enum class Shown { open, closed, none };
    const struct {
        std::string name;
        Json response;
        Shown window = Shown::open;
    } cases[] = {
        {"html", Json{{"html", "<b>hi</b>"}}},
        {"html empty", Json{{"html", ""}, {"x", 1}}},
        {"html null", Json{{"html", nullptr}}},
        {"html false", Json{{"html", false}}},
        {"no html", Json{{"x", 1}}},
        {"an agent's error reply", Json{{"error", "out of stock"}}},
        {"not an object", "<p>text</p>"},
        {"html not a text", Json{{"html", {{"part", 1}}}}},
        {"no window", Json{{"html", "<b>hi</b>"}}, Shown::none},
        {"a closed window", Json{{"html", "<p>x</p>"}}, Shown::closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new FakeWindow for every case keeps scripts from earlier cases out of the check.
        auto shown = std::make_shared<testing::FakeWindow>();
        if (c.window == Shown::closed) shown->close();
        // A null window stands for no window at all, while `closed` is a window whose `close()`
        // has already been called.
        context.set_window(c.window == Shown::none ? nullptr : shown);
        server.route("/api/activate_tx/target-cell", Reply::json(Json{{"response", c.response}}));
        LogCapture logs(app_logger_name);

        // Every reply is wrapped as it came, even an agent's `error` member or a bare string,
        // which are not treated as failures.
        EXPECT_EQ(to_json_text(call("console_activate_tx", "{}", "target-cell")), to_json_text(ok_answer(c.response)));
        EXPECT_EQ(shown->scripts(), std::vector<std::string>{});
        // No case writes an app log record: an agent's error reply is passed on to the page, not
        // logged as a console error.
        EXPECT_TRUE(console_records(logs).empty()) << logs.text();
    }
}

TEST_F(ConsoleTest, ActivateTxTargetIsPassedUnchanged) {
    // Left out or null: the cell itself. An empty text is a target of its own.
    server.route("/api/activate_tx/own-cell", Reply::json(Json{{"response", "to myself"}}));
    // The target is omitted here, and the next call passes null; both reach own-cell, the
    // credentials' host, which is why the route counts two requests.
    EXPECT_EQ(call("console_activate_tx", R"({"n": 1})"), ok_answer("to myself"));
    EXPECT_EQ(call("console_activate_tx", R"({"n": 2})", nullptr), ok_answer("to myself"));
    EXPECT_EQ(server.requests("/api/activate_tx/own-cell").size(), 2u);

    LogCapture logs(app_logger_name);
    // An empty text is looked up as an id of its own and not found, so the text ends right after
    // "Cell not found: ".
    EXPECT_EQ(call("console_activate_tx", R"({"n": 3})", ""), failure_answer(answer_kind::failed, "Cell not found: "));
    // This uses `contains` rather than full record equality, because only the console's error line
    // matters here.
    EXPECT_TRUE(logs.contains("ERROR - Console activate_tx error: Cell not found: ")) << logs.text();
}

TEST_F(ConsoleTest, ActivateTxAnswersEveryFailureWithItsKindAndText) {
    // The 500 route is set before the cases, yet only the transport case gets past payload checks,
    // target lookup and key loading to reach it.
    server.route("/api/activate_tx/target-cell", Reply::json(Json{{"error", "boom"}}, 500));
    expect_failures("console_activate_tx",
                    {
                        {"not JSON", "{\"item\": ", "target-cell", answer_kind::invalid, "[json.exception.parse_error.101] parse error", true},
                        {"an array", "[1, 2]", "target-cell", answer_kind::invalid, "data must be a JSON object"},
                        {"a number", "42", "target-cell", answer_kind::invalid, "data must be a JSON object"},
                        {"payload not a text", Json{{"item", 1}}, "target-cell", answer_kind::invalid, "payload_json must be a JSON text"},
                        {"payload left out", nullptr, "target-cell", answer_kind::invalid, "payload_json must be a JSON text"},
                        {"target not a text", "{}", 7, answer_kind::invalid, "target_cell_id must be a text"},
                        {"unknown target", "{}", "ghost", answer_kind::failed, "Cell not found: ghost"},
                        {"unusable key", "{}", "broken-cell", answer_kind::failed, "Failed to load public key: ", true},
                        {"transport", "{}", "target-cell", answer_kind::network, "HTTP 500 error"},
                    },
                    "ERROR - Console activate_tx error: ");
    // Only the transport case reached the transaction endpoint.
    EXPECT_EQ(server.requests("/api/activate_tx/target-cell").size(), 1u);
}

// The two replies are served in order. The first is sealed for a stranger's key and cannot be
// opened with own-cell's private key, so the value is null. The second is sealed for own-cell and
// is opened in full.
TEST_F(ConsoleTest, ActivateTxAnswersNullForASealedAnswerThatDoesNotOpen) {
    const Json stranger = sealed_by_peer(stranger_keys().public_pem, R"({"html": "<p>not for us</p>"})");
    const Json mine = sealed_by_peer(own_keys().public_pem, R"({"html": "<p>for us</p>", "n": 1})");
    server.route("/api/activate_tx/target-cell",
                 std::vector<Reply>{Reply::json(Json{{"response", stranger}}), Reply::json(Json{{"response", mine}})});
    // A capture with no logger name is where the library's "Failed to decrypt response" record is
    // expected.
    LogCapture library_logs;

    // A sealed answer that does not open is answered as a success with a null value, not as a
    // failure.
    EXPECT_EQ(call("console_activate_tx", "{}", "target-cell"), ok_answer(nullptr));
    EXPECT_TRUE(library_logs.contains("ERROR - Failed to decrypt response"));
    EXPECT_EQ(call("console_activate_tx", "{}", "target-cell"), ok_answer(Json::parse(R"({"html": "<p>for us</p>", "n": 1})")));
}

TEST_F(ConsoleTest, ActivateTxAnswersATimeOutWhenTheTransactionOutlivesTheOperationTime) {
    // The 300 ms operation limit is well below the 1500 ms reply delay, so the operation time-out
    // fires first, and the late reply is never answered to the page.
    set_operation_timeout(300ms);
    server.route("/api/activate_tx/target-cell", Reply::json(Json{{"response", "late"}}).delayed(1500ms));
    LogCapture logs(app_logger_name);

    EXPECT_EQ(call("console_activate_tx", "{}", "target-cell"), failure_answer(answer_kind::timeout, "Operation timed out"));
    // The log line is waited for with `eventually`, so it need not be written before the time-out
    // answer comes back.
    EXPECT_TRUE(eventually([&] { return logs.contains("ERROR - Console activate_tx error: Operation timed out"); }))
        << logs.text();
}

// console_list_cells

TEST_F(ConsoleTest, ListCellsGivesSummariesOfAFreshList) {
    // The summaries keep only cell_id, operator, dns and legal, and drop public_key and extra. A
    // missing operator becomes "" and a missing dns or legal becomes 0, while a present null is
    // kept. For example, "b" yields operator "", dns 0 and legal 2.
    const Json cells = Json::parse(R"([
        {"cell_id": "a", "public_key": "k", "operator": "Ann", "dns": 1, "legal": true, "extra": 1},
        {"legal": 2, "cell_id": "b"},
        {"cell_id": "c", "operator": null, "dns": null}
    ])");
    server.route("/api/list_cells", Reply::json(Json{{"Cells", cells}}));
    // A cache with something else in it is not read.
    std::ofstream(dir / "cells.json") << R"([{"cell_id": "cached"}])";

    EXPECT_EQ(call("console_list_cells"), ok_answer(Json::parse(R"([
        {"cell_id": "a", "operator": "Ann", "dns": 1, "legal": true},
        {"cell_id": "b", "operator": "", "dns": 0, "legal": 2},
        {"cell_id": "c", "operator": null, "dns": null, "legal": 0}
    ])")));
    // Exactly one request shows that the list was fetched fresh, not read from the cache.
    EXPECT_EQ(server.requests("/api/list_cells").size(), 1u);
    EXPECT_EQ(Json::parse(std::ifstream(dir / "cells.json")), cells);
}

TEST_F(ConsoleTest, ListCellsFailures) {
    {
        SCOPED_TRACE("request failed");
        // An empty object with status 500 is used, so the failure comes from the status and not
        // from a malformed body.
        server.route("/api/list_cells", Reply::json(Json::object(), 500));
        LogCapture library_logs;
        LogCapture logs(app_logger_name);
        // A failure, told apart from a network that lists no cells.
        EXPECT_EQ(call("console_list_cells"), failure_answer(answer_kind::network, "HTTP 500 error"));
        EXPECT_TRUE(library_logs.contains("ERROR - Failed to fetch cells: HTTP 500 error"));
        EXPECT_EQ(console_records(logs), std::vector<std::string>{"ERROR - Console list_cells error: HTTP 500 error"});
    }
    {
        SCOPED_TRACE("empty reply");
        server.route("/api/list_cells", Reply::json(Json{{"Cells", Json::array()}}));
        // An empty list from the network is a success with an empty value, unlike the 500 case
        // above.
        EXPECT_EQ(call("console_list_cells"), ok_answer(Json::array()));
    }
    {
        SCOPED_TRACE("an entry without cell_id");
        // One entry without cell_id fails the whole call rather than being skipped, even though
        // another entry is valid.
        server.route("/api/list_cells", Reply::json(Json{{"Cells", {{{"cell_id", "a"}}, {{"operator", "no id"}}}}}));
        LogCapture logs(app_logger_name);
        EXPECT_EQ(call("console_list_cells"), failure_answer(answer_kind::network, "cell record has no cell_id"));
        EXPECT_EQ(console_records(logs), std::vector<std::string>{"ERROR - Console list_cells error: cell record has no cell_id"});
    }
}

// A list the network did not give is a failure of the kind that kept it, with the reason in
// words, for both lists: never an empty list.
TEST_F(ConsoleTest, ListsThatCouldNotBeFetchedAreFailuresOfTheirKind) {
    const struct {
        std::string name;
        std::function<void()> arrange;
        std::string_view kind;
        std::string text;  // the start of it
    } cases[] = {
        {"a reply past the body limit",
         [&] { server.route("/api/list_cells", Reply::text(std::string((8u << 20) + 1, ' '), 200, "application/json")); },
         answer_kind::too_large, "Client error: Invalid HTTP reply from " + server.host() + ": body limit exceeded"},
        {"a refused connection",
         [&] { use_cell("127.0.0.1:" + std::to_string(closed_port()), dir.path()); },
         answer_kind::network, "Client error: Cannot connect to 127.0.0.1:"},
        {"a server that does not answer within the operation time",
         [&] {
             // The 2 s delay against the 300 ms operation limit makes the console's own time-out
             // fire, with its exact text.
             server.route("/api/list_cells", Reply::json(Json{{"Cells", directory()}}).delayed(2s));
             set_operation_timeout(300ms);
         },
         answer_kind::timeout, "Operation timed out"},
        {"a server that does not answer within the library's time",
         [&] {
             // Here the operation limit is 30 s from the loop's reset, so the cell's 1 s library
             // limit fires first, against the 3 s delay. The kind is still `timeout`, but the text
             // is the library's "Client error: " wording.
             server.route("/api/list_cells", Reply::json(Json{{"Cells", directory()}}).delayed(3s));
             use_cell(server.host(), dir.path(), 1s);
         },
         answer_kind::timeout, "Client error: "},
    };
    // Every case runs for both operations, because list_agents also fetches the cell list, and a
    // cell list it could not get has to fail it too.
    for (const char* operation : {"console_list_cells", "console_list_agents"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(operation) + ": " + c.name);
            // The cell and the operation limit are reset before each arrange, because earlier
            // cases replace the cell or shorten the limit. The refused-connection case relies on
            // its own `use_cell` coming after this one.
            use_cell(server.host(), dir.path());
            set_operation_timeout(30s);
            c.arrange();
            const Json answer = call(operation);
            ASSERT_EQ(answer["ok"], false) << answer;
            EXPECT_EQ(answer["error"]["kind"], c.kind) << answer;
            EXPECT_TRUE(answer["error"]["text"].get<std::string>().starts_with(c.text)) << answer;
        }
    }
}

// console_cell_status

// The transaction page's status, asked for once the page shows: a business cell's two checks;
// nothing asked for another type; a check the network did not answer is a failure.
TEST_F(ConsoleTest, CellStatusGivesTheBusinessChecks) {
    // These routes are in place from the start, yet the default credentials do not make a business
    // cell. So the first call answers both statuses as null and sends no check at all.
    server.route("/api/check_dns_status", Reply::json(Json{{"status", "True"}}));
    server.route("/api/check_legal_status", Reply::json(Json{{"status", "False"}}));
    EXPECT_EQ(call("console_cell_status"), ok_answer(Json{{"dns_status", nullptr}, {"legal_status", nullptr}}));
    EXPECT_TRUE(server.requests("/api/check_dns_status").empty());

    // The `.env` that this writes makes the cell a business cell; it takes effect only through the
    // new cell made next, which reads the folder afresh.
    veltrane::testing::write_credential_files(dir.path(), {{".env", "HOST=own-cell\nTYPE=business\nOPERATOR=Own Ltd\n"}});
    use_cell(server.host(), dir.path());
    // The network's status texts are passed on as they came, "True" and "False", not turned into
    // booleans.
    EXPECT_EQ(call("console_cell_status"), ok_answer(Json{{"dns_status", "True"}, {"legal_status", "False"}}));

    // A legal check reply without `status` makes the whole status a failure, not a null
    // legal_status.
    server.route("/api/check_legal_status", Reply::json(Json::object()));
    LogCapture logs(app_logger_name);
    EXPECT_EQ(call("console_cell_status"), failure_answer(answer_kind::network, "the network gave no legal status"));
    EXPECT_EQ(console_records(logs), std::vector<std::string>{"ERROR - Failed to check DNS status: the network gave no legal status"});

    // A network that cannot be reached: the failure says so, not that a status was missing.
    const std::string unreachable = "127.0.0.1:" + std::to_string(closed_port());
    // With the host unreachable, the failure carries the connection error, so the page does not
    // report a missing status.
    use_cell(unreachable, dir.path());
    EXPECT_EQ(call("console_cell_status"),
              failure_answer(answer_kind::network, "Client error: Cannot connect to " + unreachable + ": Connection refused"));
}

// console_list_agents

TEST_F(ConsoleTest, ListAgentsFlattensEachRecordByTheCardRules) {
    // This cell list feeds the creator lookup. It includes an entry without cell_id, an entry that
    // is not an object, a cell listed twice and a numeric cell_id, all to test how cards find
    // their creator's dns and legal.
    server.route("/api/list_cells", Reply::json(Json{{"Cells", Json::parse(R"([
        {"cell_id": "maker", "dns": 1, "legal": true},
        {"cell_id": "twice", "dns": 1, "legal": 1},
        {"operator": "no id", "dns": 9},
        "not a record",
        {"cell_id": "twice", "dns": 2, "legal": 3},
        {"cell_id": "nulls", "dns": null},
        {"cell_id": 5, "dns": 5, "legal": 5}
    ])")}}));
    // A record's config is a JSON text, so nested config values are serialized before they are
    // placed in a record.
    const auto config = [](const Json& value) { return to_json_text(value); };
    const Json full_config = {{"agent_meta", {{"agent_id", "meta-id"}, {"name", "Shop"}, {"logo", "data:x"}, {"version", "1.2"}}},
                              {"legals", {{"terms", "t"}, {"privacy_policy", "p"}}}};
    // These are the card's values when a record or its config leaves a member out; name defaults
    // to "Unnamed", and dns and legal default to 0.
    const Json defaults = Json::parse(R"({"agent_id": "", "name": "Unnamed", "logo": "", "version": "", "creator": "",
        "author": "", "terms": "", "privacy_policy": "", "dns": 0, "legal": 0})");
    // The listed members are overlaid onto the defaults, so each case states only what differs
    // from a default card.
    const auto with = [&](const Json& changes) {
        Json card = defaults;
        for (auto it = changes.begin(); it != changes.end(); ++it) card[it.key()] = it.value();
        return card;
    };
    const struct {
        std::string name;
        Json record;
        // A null card means the record has to be left out of the answer altogether.
        Json card;  // null: left out
    } cases[] = {
        {"everything", {{"agent_id", "record-id"}, {"config", config(full_config)}, {"creator", "maker"}, {"author", "Ann"}},
         Json::parse(R"({"agent_id": "meta-id", "name": "Shop", "logo": "data:x", "version": "1.2", "creator": "maker",
            "author": "Ann", "terms": "t", "privacy_policy": "p", "dns": 1, "legal": true})")},
        {"no config", {{"agent_id", "record-id"}}, with({{"agent_id", "record-id"}})},
        {"no agent_id anywhere", {{"config", "{}"}}, defaults},
        {"meta without agent_id", {{"agent_id", "record-id"}, {"config", config({{"agent_meta", {{"name", "N"}}}})}},
         with({{"agent_id", "record-id"}, {"name", "N"}})},
        {"present nulls stay", {{"agent_id", "record-id"}, {"author", nullptr},
                                {"config", config({{"agent_meta", {{"agent_id", nullptr}, {"name", nullptr}, {"logo", nullptr}}},
                                                   {"legals", {{"terms", nullptr}}}})}},
         with({{"agent_id", nullptr}, {"name", nullptr}, {"logo", nullptr}, {"author", nullptr}, {"terms", nullptr}})},
        {"present empties stay", {{"config", config({{"agent_meta", {{"name", ""}, {"version", Json::object()}}}})}},
         with({{"name", ""}, {"version", Json::object()}})},
        {"other types copied", {{"agent_id", 12}, {"author", 3.5}, {"config", config({{"agent_meta", {{"logo", true}}}})}},
         with({{"agent_id", 12}, {"author", 3.5}, {"logo", true}})},
        {"creator not listed", {{"creator", "stranger"}}, with({{"creator", "stranger"}})},
        {"creator listed twice: the later wins", {{"creator", "twice"}}, with({{"creator", "twice"}, {"dns", 2}, {"legal", 3}})},
        {"creator's null dns stays", {{"creator", "nulls"}}, with({{"creator", "nulls"}, {"dns", nullptr}})},
        {"creator null", {{"creator", nullptr}}, with({{"creator", nullptr}})},
        {"creator a number", {{"creator", 5}}, with({{"creator", 5}, {"dns", 5}, {"legal", 5}})},
        {"config null", {{"config", nullptr}}, nullptr},
        {"config not a text", {{"config", {{"agent_meta", Json::object()}}}}, nullptr},
        {"config not JSON", {{"config", "{agent_meta"}}, nullptr},
        {"config empty text", {{"config", ""}}, nullptr},
        {"config not an object", {{"config", "[1]"}}, nullptr},
        {"agent_meta not an object", {{"config", config({{"agent_meta", "meta"}})}}, nullptr},
        {"agent_meta null", {{"config", config({{"agent_meta", nullptr}})}}, nullptr},
        {"legals not an object", {{"config", config({{"legals", Json::array()}})}}, nullptr},
        {"creator an object", {{"creator", {{"cell_id", "maker"}}}}, nullptr},
        {"creator a list", {{"creator", {"maker"}}}, nullptr},
        {"record not an object", "agent", nullptr},
    };
    // Each case serves a one-record agent list, so an answer is either a single card or an empty
    // list.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/api/list_agents", Reply::json(Json{{"Agents", Json::array({c.record})}}));
        LogCapture logs(app_logger_name);
        const Json cards = answer_value(call("console_list_agents"));
        // Texts are compared so that a copied 3.5, 12 or `true` has to keep its type and form.
        EXPECT_EQ(to_json_text(cards), to_json_text(c.card.is_null() ? Json::array() : Json::array({c.card})));
        // Records that are left out are not logged.
        EXPECT_TRUE(console_records(logs).empty()) << logs.text();
    }
}

TEST_F(ConsoleTest, ListAgentsLeavesOutOnlyTheRecordsThatCannotBeFlattened) {
    server.route("/api/list_agents", Reply::json(Json{{"Agents", Json::parse(R"([
        {"agent_id": "first"}, {"agent_id": "broken", "config": "{"}, {"agent_id": "second", "config": "{}"}
    ])")}}));
    // Only the record with an unreadable config is dropped; the cards keep the order of the
    // records around it.
    const Json cards = answer_value(call("console_list_agents"));
    ASSERT_EQ(cards.size(), 2u) << cards;
    EXPECT_EQ(cards[0]["agent_id"], "first");
    EXPECT_EQ(cards[1]["agent_id"], "second");

    // A reply with no Agents member, a null Agents and an empty body all answer an empty list
    // rather than a failure.
    for (const Reply& empty : {Reply::json(Json::object()), Reply::json(Json{{"Agents", nullptr}}), Reply::text("", 200, "application/json")}) {
        server.route("/api/list_agents", empty);
        EXPECT_EQ(answer_value(call("console_list_agents")), Json::array());
    }
}

TEST_F(ConsoleTest, ListAgentsLeavesOutAConfigNestedTooDeeplyToRead) {
    // The config text is read under the library's nesting limit: a hostile record is one that
    // cannot be read, not one that takes the program down.
    constexpr std::size_t depth = 200000;
    // The name value is nested 200,000 objects deep. The `depth` closing braces end the inner
    // objects, and the final "}}" closes agent_meta and the outer object.
    std::string deep_meta = R"({"agent_meta": {"name": )";
    for (std::size_t i = 0; i < depth; ++i) deep_meta += R"({"n": )";
    deep_meta += "1" + std::string(depth, '}') + "}}";
    // There are two hostile configs: plain arrays nested `depth` deep, and the deep object above
    // under agent_meta.
    for (const std::string& config : {std::string(depth, '[') + std::string(depth, ']'), deep_meta}) {
        server.route("/api/list_agents", Reply::json(Json{{"Agents", {{{"agent_id", "first"}},
                                                                       {{"agent_id", "hostile"}, {"config", config}},
                                                                       {{"agent_id", "second"}, {"config", "{}"}}}}}));
        const Json cards = answer_value(call("console_list_agents"));
        // Only the first 40 characters of the config are printed on failure, because the full text
        // is hundreds of kilobytes.
        ASSERT_EQ(cards.size(), 2u) << config.substr(0, 40);
        EXPECT_EQ(cards[0]["agent_id"], "first");
        EXPECT_EQ(cards[1]["agent_id"], "second");
    }
}

TEST_F(ConsoleTest, ListAgentsFetchesBothListsAtOnce) {
    // Each list is held back; the second request reaches the server before the first reply
    // leaves only when the fetches run side by side.
    constexpr auto hold = 800ms;
    std::mutex mutex;
    std::map<std::string, Clock::time_point> arrived;
    // Each handler records the arrival time of its path under the mutex, because handlers run on
    // the server's side, and then answers 800 ms later. The body is captured by value, while the
    // map and the mutex are captured by reference and outlive the call.
    const auto held = [&](Json body) {
        return [&, body](const veltrane::testing::RecordedRequest& request) {
            std::lock_guard lock(mutex);
            arrived[request.path] = Clock::now();
            return Reply::json(body).delayed(hold);
        };
    };
    server.route("/api/list_agents", held(Json{{"Agents", {{{"agent_id", "a"}, {"creator", "maker"}}}}}));
    server.route("/api/list_cells", held(Json{{"Cells", {{{"cell_id", "maker"}, {"dns", 1}, {"legal", 1}}}}}));

    const Json cards = answer_value(call("console_list_agents"));

    ASSERT_EQ(cards.size(), 1u) << cards;
    // dns 1 can only come from the held cell list, so the answer waited for both replies.
    EXPECT_EQ(cards[0]["dns"], 1);  // both lists were waited for
    // The lock is taken again before `arrived` is read, because the server's handlers write to it.
    std::lock_guard lock(mutex);
    ASSERT_EQ(arrived.size(), 2u);
    // Run one after the other, the second request would arrive at least 800 ms after the first. A
    // gap under `hold`, in either order, means the two fetches overlapped.
    const auto gap = arrived["/api/list_agents"] - arrived["/api/list_cells"];
    EXPECT_LT(std::chrono::abs(gap), hold) << "the fetches ran one after the other";
}

TEST_F(ConsoleTest, ListAgentsAnswersTheFailureWhenAFetchFailsAndLetsTheOtherRunOn) {
    // A reply that is not an object makes list_agents raise; the cell list comes later.
    server.route("/api/list_agents", Reply::json(Json::array({1})));
    const Json cells = Json::array({{{"cell_id", "late"}}});
    // The cell list is delayed 1500 ms, so an answer that waited for it would come well after the
    // agent list's failure.
    server.route("/api/list_cells", Reply::json(Json{{"Cells", cells}}).delayed(1500ms));
    LogCapture logs(app_logger_name);

    EXPECT_EQ(call("console_list_agents"), failure_answer(answer_kind::network, "the reply is not a JSON object"));
    EXPECT_EQ(console_records(logs), std::vector<std::string>{"ERROR - console_list_agents error: the reply is not a JSON object"});
    // Answered without waiting for the cell list, which still arrives and is stored.
    EXPECT_FALSE(std::filesystem::exists(dir / "cells.json"));
    // The cache is written whole under its name (temporary file and rename): once it is there,
    // it is complete.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "cells.json"); }, 10s));
    EXPECT_EQ(Json::parse(std::ifstream(dir / "cells.json")), cells);
}

TEST_F(ConsoleTest, ListAgentsAnswersTheFailureWhenEitherListFails) {
    server.route("/api/list_agents", Reply::json(Json{{"Agents", {{{"agent_id", "a"}}}}}));
    server.route("/api/list_cells", Reply::json(Json{{"Cells", "not a list"}}));
    LogCapture logs(app_logger_name);
    // A Cells member that is not a list fails list_agents even though the agent list itself was
    // fine.
    EXPECT_EQ(call("console_list_agents"), failure_answer(answer_kind::network, "the reply's Cells is not a list"));
    EXPECT_EQ(console_records(logs), std::vector<std::string>{"ERROR - console_list_agents error: the reply's Cells is not a list"});

    // A failed request, which the library answers with an empty list, is a failure too: the
    // page tells it from a network without agents.
    for (const char* path : {"/api/list_cells", "/api/list_agents"}) {
        SCOPED_TRACE(path);
        // Both routes are reset for each path, because the previous pass left one of them
        // answering 503.
        server.route("/api/list_cells", Reply::json(Json{{"Cells", Json::array()}}));
        server.route("/api/list_agents", Reply::json(Json{{"Agents", {{{"agent_id", "a"}}}}}));
        server.route(path, Reply::json(Json::object(), 503));
        EXPECT_EQ(call("console_list_agents"), failure_answer(answer_kind::network, "HTTP 503 error"));
    }
}

// console_stream

TEST_F(ConsoleTest, StreamAnswersWhetherTheDataWasSent) {
    // Each stream path gets its own script. The call without a target streams to own-cell, and
    // each path shows exactly one connection.
    server.wss().script("/stream/target-cell", WssScript::pushing({R"({"status": "received"})"}));
    server.wss().script("/stream/own-cell", WssScript::pushing({"ok"}));
    EXPECT_EQ(call("console_stream", R"({"chunk": 1})", "target-cell"), ok_answer(Json{{"success", true}}));
    EXPECT_EQ(call("console_stream", R"({"chunk": 2})"), ok_answer(Json{{"success", true}}));
    EXPECT_EQ(server.wss().connections("/stream/target-cell").size(), 1u);
    EXPECT_EQ(server.wss().connections("/stream/own-cell").size(), 1u);

    // A refused stream is answered as a success with `success` false, not as a failure envelope.
    server.wss().script("/stream/target-cell", WssScript::refusing(403));
    EXPECT_EQ(call("console_stream", "{}", "target-cell"), ok_answer(Json{{"success", false}}));

    // The network out of reach, the directory still in the cache: the send fails.
    std::ofstream(dir / "cells.json") << to_json_text(directory());
    use_cell("127.0.0.1:" + std::to_string(closed_port()), dir.path());
    EXPECT_EQ(call("console_stream", "{}", "target-cell"), ok_answer(Json{{"success", false}}));
}

TEST_F(ConsoleTest, StreamAnswersEveryFailureWithItsKindAndText) {
    expect_failures("console_stream",
                    {
                        {"not JSON", "nope", "target-cell", answer_kind::invalid, "[json.exception.parse_error.101] parse error", true},
                        {"an array", "[]", "target-cell", answer_kind::invalid, "data must be a JSON object"},
                        {"unknown target", "{}", "ghost", answer_kind::failed, "Cell not found: ghost"},
                        {"empty target", "{}", "", answer_kind::failed, "Cell not found: "},
                        {"unusable key", "{}", "broken-cell", answer_kind::failed, "Failed to load public key: ", true},
                    },
                    "ERROR - Console stream error: ");

    // These credentials have an empty host, so the cell has no host of its own to stream from, and
    // the call is refused as invalid before anything is sent.
    TempDir hostless;
    veltrane::testing::write_credentials(hostless.path(), "", own_keys().private_pem);
    use_cell(server.host(), hostless.path());
    EXPECT_EQ(call("console_stream", "{}", "target-cell"), failure_answer(answer_kind::invalid, "host is required for Cell stream"));
}

// agent_page_request

// What an agent's page asked and the user allowed goes to the named cell only, its reply
// unchanged and pushed to no dashboard; a stream answers whether it was sent.
TEST_F(ConsoleTest, AgentPageRequestSendsToTheAgentsCellWithoutADashboard) {
    const Json answer{{"html", "<p>not for the dashboard</p>"}, {"n", 1}};
    server.route("/api/activate_tx/target-cell", Reply::json(Json{{"response", answer}}));

    // A transaction's reply is wrapped under `reply`, unchanged, and no script reaches the window.
    EXPECT_EQ(call("agent_page_request", "transaction", R"({"type": "echo"})", "target-cell"), ok_answer(Json{{"reply", answer}}));
    EXPECT_EQ(window->scripts(), std::vector<std::string>{});
    const auto requests = server.requests("/api/activate_tx/target-cell");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(opened_request(requests[0])["type"], "echo");
    // own-cell received nothing, so the request went to the named cell only.
    EXPECT_EQ(server.requests("/api/activate_tx/own-cell").size(), 0u);

    server.wss().script("/stream/target-cell", WssScript::pushing({"ok"}));
    // A stream answers under `sent`, not under `success` as console_stream does.
    EXPECT_EQ(call("agent_page_request", "stream", R"({"chunk": 1})", "target-cell"), ok_answer(Json{{"sent", true}}));
}

// The last check before sending: whatever the page let through, only a transaction or a
// stream, to a named cell, with a JSON object within the channel's limits, is sent.
TEST_F(ConsoleTest, AgentPageRequestRefusesWhatTheChannelDoesNotAllow) {
    server.route("/api/activate_tx/target-cell", Reply::json(Json{{"response", "sent"}}));
    std::string deep = "{}";
    // Each pass wraps one object around "{}", which is one level on its own, so the result has
    // `agent_payload_max_depth` + 1 levels. With a maximum of 32, that is 33 levels, one past the
    // limit.
    for (std::size_t i = 0; i < agent_payload_max_depth; ++i) deep = R"({"d":)" + deep + "}";
    // The blob alone is `agent_payload_max_bytes` long, and the wrapping members push the payload
    // past the byte limit.
    const std::string huge = R"({"blob": ")" + std::string(agent_payload_max_bytes, 'x') + R"("})";
    // These arrays are 302 levels deep, past the reader's 256. The expected error is the reader's
    // own, not the channel's depth message.
    const std::string too_deep = "[" + std::string(300, '[') + std::string(300, ']') + "]";
    const struct {
        std::string name;
        // The kind is Json so that a null kind can reach the type check.
        Json kind;
        Json payload;
        Json target;
        std::string error;
    } cases[] = {
        {"another kind", "delete", "{}", "target-cell", "kind must be transaction or stream"},
        {"no kind", nullptr, "{}", "target-cell", "kind must be a text"},
        {"no target: never the cell itself", "transaction", "{}", nullptr, "target_cell_id must be a text"},
        {"an empty target", "transaction", "{}", "", "target_cell_id must name the agent's cell"},
        {"an array", "transaction", "[1]", "target-cell", "the payload must be a JSON object"},
        {"a text", "stream", R"("text")", "target-cell", "the payload must be a JSON object"},
        {"nested too deeply for the channel", "transaction", deep, "target-cell", "the payload nests deeper than 32 levels"},
        {"nested too deeply for the reader", "transaction", too_deep, "target-cell", "JSON nested deeper than 256 levels"},
        {"too large", "transaction", huge, "target-cell", "the payload is larger than 65536 bytes"},
        {"payload not a text", "transaction", Json{{"type", "x"}}, "target-cell", "payload_json must be a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs(app_logger_name);
        EXPECT_EQ(call("agent_page_request", c.kind, c.payload, c.target), failure_answer(answer_kind::invalid, c.error));
        EXPECT_EQ(console_records(logs), std::vector<std::string>{"ERROR - Agent page request error: " + c.error});
    }
    // No case reached either cell, so every refusal happened before sending.
    EXPECT_EQ(server.requests("/api/activate_tx/target-cell").size(), 0u);
    EXPECT_EQ(server.requests("/api/activate_tx/own-cell").size(), 0u);
    // One level less is within the limits.
    std::string deepest = "{}";
    // Starting from 1 makes max - 1 wraps, which gives exactly `agent_payload_max_depth` levels,
    // the deepest payload the channel takes.
    for (std::size_t i = 1; i < agent_payload_max_depth; ++i) deepest = R"({"d":)" + deepest + "}";
    EXPECT_EQ(call("agent_page_request", "transaction", deepest, "target-cell"), ok_answer(Json{{"reply", "sent"}}));
}

// connect_to_agent

TEST_F(ConsoleTest, ConnectToAgentOnlineWithHtml) {
    // The 200 ms delay is within the one-second limit the later test shows, so the agent still
    // counts as online.
    server.route("/api/activate_tx/target-cell",
                 Reply::json(Json{{"response", {{"html", "<h1>Shop</h1>"}, {"title", "x"}}}}).delayed(200ms));
    LogCapture logs(app_logger_name);
    EXPECT_EQ(call("connect_to_agent", "target-cell"), ok_answer(Json{{"success", true}, {"online", true}, {"html", "<h1>Shop</h1>"}}));
    // The info line carries the whole index response, serialized, not only the html.
    EXPECT_TRUE(logs.contains(R"(INFO - Index response from target-cell: {"html": "<h1>Shop</h1>", "title": "x"})"))
        << logs.text();
}

TEST_F(ConsoleTest, ConnectToAgentAsksForTheIndexOfTheApplication) {
    server.route("/api/activate_tx/target-cell", Reply::json(Json{{"response", {{"html", "<p>i</p>"}}}}));
    const std::pair<Json, std::string> cases[] = {
        {nullptr, "get_index"}, {"", "get_index"}, {"shop", "get_index_shop"}};
    for (const auto& [app_id, type] : cases) {
        SCOPED_TRACE(type);
        // Requests are cleared for each case, so the single recorded request is this case's.
        server.clear_requests();
        EXPECT_EQ(answer_value(call("connect_to_agent", "target-cell", app_id))["online"], true);
        const auto requests = server.requests("/api/activate_tx/target-cell");
        ASSERT_EQ(requests.size(), 1u);
        // The opened request holds exactly the type and own-cell's public key, so the agent can
        // seal its answer for this cell.
        EXPECT_EQ(opened_request(requests[0]), (Json{{"type", type}, {"public_key", own_keys().public_pem}}));
    }
}

TEST_F(ConsoleTest, ConnectToAgentOfflineWithoutUsableHtml) {
    const Json offline = ok_answer(Json{{"success", true}, {"online", false}});
    // A missing html, an empty html, a null html and an empty object all count as offline, yet
    // still as a successful connection.
    const Json responses[] = {Json{{"title", "no page"}}, Json{{"html", ""}}, Json{{"html", nullptr}}, Json::object()};
    for (const Json& response : responses) {
        SCOPED_TRACE(to_json_text(response));
        server.route("/api/activate_tx/target-cell", Reply::json(Json{{"response", response}}));
        EXPECT_EQ(call("connect_to_agent", "target-cell"), offline);
    }
    // An empty body gives a null response, which is answered offline and logged as null.
    server.route("/api/activate_tx/target-cell", Reply::text("", 200, "application/json"));
    LogCapture logs(app_logger_name);
    EXPECT_EQ(call("connect_to_agent", "target-cell"), offline);
    EXPECT_TRUE(logs.contains("INFO - Index response from target-cell: null")) << logs.text();
}

TEST_F(ConsoleTest, ConnectToAgentGivesUpAfterOneSecondAndLeavesThePoolHealthy) {
    // The first reply is held 4 s and the second comes at once, so the two calls of this test get
    // different answers.
    server.route("/api/activate_tx/target-cell",
                 std::vector<Reply>{Reply::json(Json{{"response", {{"html", "<p>late</p>"}}}}).delayed(4s),
                                    Reply::json(Json{{"response", {{"html", "<p>prompt</p>"}}}})});
    // The cell is kept so its connections can be counted on the loop after the calls.
    const auto cell = context.cell();
    LogCapture logs(app_logger_name);

    const auto start = Clock::now();
    EXPECT_EQ(call("connect_to_agent", "target-cell"), ok_answer(Json{{"success", true}, {"online", false}}));
    const auto took = Clock::now() - start;
    // The late answer comes well after the limit, so a loaded machine cannot blur the two.
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 4s) << "the transaction was waited for past its limit";
    EXPECT_TRUE(logs.contains("INFO - Index response from target-cell: null")) << logs.text();

    // The abandoned exchange gave its connection up, and the next request works.
    EXPECT_EQ(loop_run<std::size_t>([cell] { return open_connections(cell); }), 0u);
    EXPECT_EQ(call("connect_to_agent", "target-cell"),
              ok_answer(Json{{"success", true}, {"online", true}, {"html", "<p>prompt</p>"}}));
    EXPECT_EQ(answer_value(call("console_list_cells")).size(), directory().size());
    // Two requests in all mean the abandoned transaction was not sent again.
    EXPECT_EQ(server.requests("/api/activate_tx/target-cell").size(), 2u);  // nothing was sent again
    // At most one connection stays open after the later calls, which reuse the pool rather than
    // piling connections up.
    EXPECT_LE(loop_run<std::size_t>([cell] { return open_connections(cell); }), 1u);
}

// A failure is the call's failure, with connect_to_agent's own answer for it as the value.
TEST_F(ConsoleTest, ConnectToAgentFailures) {
    // The string response is used by the "answer not an object" case; the other cases fail before
    // any request or during checks.
    server.route("/api/activate_tx/target-cell", Reply::json(Json{{"response", "just text"}}));
    const struct {
        std::string name;
        Json target;
        std::string_view kind;
        std::string error;
        bool prefix = false;
        Json app_id = nullptr;
    } cases[] = {
        {"unknown target", "ghost", answer_kind::failed, "Cell not found: ghost"},
        {"unusable key", "broken-cell", answer_kind::failed, "Failed to load public key: ", true},
        {"answer not an object", "target-cell", answer_kind::network, "the agent's answer is not a JSON object"},
        {"app_id not a text", "target-cell", answer_kind::invalid, "app_id must be a text", false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs(app_logger_name);
        const Json result = call("connect_to_agent", c.target, c.app_id);
        ASSERT_EQ(result["ok"], false) << result;
        EXPECT_EQ(result["error"]["kind"], c.kind);
        const std::string error = result["error"]["text"].get<std::string>();
        EXPECT_TRUE(c.prefix ? error.starts_with(c.error) : error == c.error) << error;
        // The failure envelope still carries connect_to_agent's own answer as its value, with the
        // same error text.
        EXPECT_EQ(result["value"], (Json{{"success", false}, {"online", false}, {"error", error}}));
        // The record names the target as it was given, followed by the answer's error text.
        EXPECT_TRUE(logs.contains("ERROR - Failed to connect to agent " + c.target.get<std::string>() + ": " + error))
            << logs.text();
    }

    server.route("/api/activate_tx/target-cell", Reply::json(Json::object(), 502));
    // A transport failure is also answered with the own answer as the value, through
    // failure_answer's third argument.
    EXPECT_EQ(call("connect_to_agent", "target-cell"),
              failure_answer(answer_kind::network, "HTTP 502 error",
                             Json{{"success", false}, {"online", false}, {"error", "HTTP 502 error"}}));
}

// console_sync_since, console_sync_entry

// The live feed's pushes as the page asks for them; a push no longer kept, or a number that is
// no number, is a failure rather than an empty answer.
TEST_F(ConsoleTest, SyncOperationsAnswerKeptPushesAndFailForOneNoLongerKept) {
    KeptPushLimits limits = context.kept_pushes().limits();
    // With only one entry kept, keeping two pushes drops the first, so just n: 2 is answered.
    limits.entries = 1;
    context.kept_pushes().set_limits(limits);
    context.kept_pushes().keep(R"({"n": 1})", std::nullopt);
    context.kept_pushes().keep(R"({"n": 2})", std::nullopt);
    // A null `after` asks for every kept push; the answer's `last` is the number of the newest
    // one.
    const Json kept = answer_value(call("console_sync_since", nullptr));
    ASSERT_EQ(kept["entries"].size(), 1u) << kept;
    const Json last = kept["last"];
    // The entry is fetched by that number and gives back the operation text as it was kept.
    EXPECT_EQ(answer_value(call("console_sync_entry", last))["operation"], R"({"n": 2})");

    const struct {
        std::string name;
        std::string operation;
        Json number;
        std::string_view kind;
        std::string text;
    } cases[] = {
        {"a push no longer kept", "console_sync_entry", last.get<std::uint64_t>() - 1, answer_kind::failed, "This push is no longer kept"},
        {"an entry's number not a number", "console_sync_entry", "x", answer_kind::invalid, "seq must be a whole number from 0 on"},
        {"a negative number", "console_sync_since", -1, answer_kind::invalid, "after must be a whole number from 0 on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.operation, c.number), failure_answer(c.kind, c.text));
    }
}

// The whole path through a real window: the page's transaction call, dispatched on the loop,
// answers with the reply in its one message; the page is given no script beside it.
class ConsoleWindowTest : public ConsoleFixture<testing::ApiWindowTest> {
protected:
    // The envelope the console page of a real window got for its transaction.
    Json page_answer() {
        {
            // Reports are cleared under their mutex, so `wait_report` cannot return an answer left
            // by an earlier page.
            std::lock_guard lock(report_mutex);
            reports.clear();
        }
        Json answer;
        // The real window loads the page, and the callback blocks until the page reports its
        // answer.
        run_real_window(console_page, [&] { answer = wait_report("answer"); });
        EXPECT_EQ(window->scripts(), std::vector<std::string>{});
        return answer;
    }

    // The page makes one transaction call and reports the envelope it received through the bridge.
    static constexpr const char* console_page = R"HTML(<!doctype html><html><head><script>
  bridge.console_activate_tx('{"item": "book"}', 'target-cell').then((answer) => bridge.report('answer', answer));
</script></head><body>console</body></html>)HTML";
};

TEST_F(ConsoleWindowTest, PageReceivesTheReplyWithItsHtmlInOneAnswer) {
    // The html holds a closing script tag, a backslash and a quote, so the answer has to reach the
    // page's script intact even with text that would end a script element if placed inline.
    const Json answer = Json::parse(R"({"html": "<p>paid \u00e9 'x' \\ </script></p>", "amount": 3})");
    server.route("/api/activate_tx/target-cell", Reply::json(Json{{"response", answer}}));
    EXPECT_EQ(page_answer(), ok_answer(answer));
}

// The page's call is answered from the loop: a failure, and a transaction that outlives the
// operation time-out, answer it as the call through the dispatcher does, logged alike.
TEST_F(ConsoleWindowTest, PageGetsTheFailureForAFailureAndForTheTimeOut) {
    {
        // A 500 reply reaches the page as the same network failure and log line that the
        // dispatcher case gives.
        SCOPED_TRACE("transport");
        server.route("/api/activate_tx/target-cell", Reply::json(Json{{"error", "boom"}}, 500));
        LogCapture logs(app_logger_name);
        EXPECT_EQ(page_answer(), failure_answer(answer_kind::network, "HTTP 500 error"));
        EXPECT_TRUE(logs.contains("ERROR - Console activate_tx error: HTTP 500 error")) << logs.text();
    }
    {
        SCOPED_TRACE("time-out");
        // A 300 ms limit against a 1500 ms delay makes the page's call end with the operation
        // time-out; the log line is awaited because it may come after the answer.
        set_operation_timeout(300ms);
        server.route("/api/activate_tx/target-cell",
                     Reply::json(Json{{"response", {{"html", "<p>late</p>"}}}}).delayed(1500ms));
        LogCapture logs(app_logger_name);
        EXPECT_EQ(page_answer(), failure_answer(answer_kind::timeout, "Operation timed out"));
        EXPECT_TRUE(eventually([&] { return logs.contains("ERROR - Console activate_tx error: Operation timed out"); }))
            << logs.text();
    }
}

}  // namespace
}  // namespace brisklore
