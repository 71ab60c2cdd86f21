// The cell directory and status queries of a cell against a local HTTPS server.

#include "veltrane/cell/cache_manager.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/cell/cell_session.hpp"

#include "tests/support/async_run.hpp"
#include "tests/support/cancellation.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/print_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "veltrane/errors.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

namespace veltrane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::PrintCapture;
using testing::read_file;
using testing::Reply;
using testing::run_on;
using testing::TempDir;
using testing::TestServer;
using testing::write_file;

// Four entries: "b" comes twice, first with an empty key and then with "PEM-B2"; "c" has no key at
// all; "a" has a non-ASCII operator name and extra members, which both caches must store and give
// back unchanged.
const Json directory = Json::parse(R"([
    {"cell_id": "a", "public_key": "PEM-A", "operator": "Op\u00e9rateur", "dns": 1, "legal": true},
    {"cell_id": "b", "public_key": "", "operator": "B"},
    {"cell_id": "c", "operator": "no key"},
    {"cell_id": "b", "public_key": "PEM-B2", "operator": "B again"}
])");

// Wraps a list under "Cells", the member the cell reads the list from; replies without it give an
// empty list, as the test at RepliesWithoutAList shows.
Json cells_reply(const Json& cells) { return Json{{"Cells", cells}}; }

// Each test gets a fresh credentials folder, its own local server and a Cell pointed at that
// server with a 5 second timeout.
class DirectoryTest : public ::testing::Test {
protected:
    DirectoryTest() {
        // Written before the Cell is made; the tests expect the requests to carry "cell-self" as
        // the host, the value this file gives.
        write_file(dir.path() / ".env", "HOST=cell-self\nTYPE=community\n");
        config.credentials_path = dir.path();
        config.network = server.host();
        config.timeout = 5s;
        cell = std::make_unique<Cell>(config);
    }
    // Runs while every member is still alive, because member destruction only starts after this
    // body, so the session closes against a live server and io_context.
    ~DirectoryTest() override { run_on(io, cell->close()); }

    // Runs the coroutine to completion on the fixture's io_context; update=true asks for a fetch
    // even when a cache could answer.
    Json list_cells(bool update = false) { return run_on(io, cell->list_cells(update)); }
    // Each request the server recorded on this path is one network fetch, so this counts fetches
    // rather than calls.
    std::size_t fetches() const { return server.requests("/api/list_cells").size(); }
    // The file cache sits in the credentials folder, next to the .env file.
    fs::path cache_file() const { return dir.path() / "cells.json"; }

    // Declaration order matters: members are destroyed in reverse, so the cell goes first and the
    // folder and server last.
    TempDir dir;
    TestServer server;
    ClientConfig config;
    asio::io_context io;
    LogCapture logs;
    std::unique_ptr<Cell> cell;
};

// The first call fetches and fills both caches, and the second is answered from memory, so one
// request. The body holds only "cell", whose members come in the order host, signed_message,
// message, and the file is written with 4-space indentation.
TEST_F(DirectoryTest, ListCellsPostsAFreshAuthRecordAndCachesTheList) {
    server.route("/api/list_cells", Reply::json(cells_reply(directory)));

    EXPECT_EQ(list_cells(), directory);
    EXPECT_EQ(list_cells(), directory);

    ASSERT_EQ(fetches(), 1u);
    const auto request = server.requests("/api/list_cells")[0];
    EXPECT_EQ(request.method, "POST");
    const Json body = Json::parse(request.body);
    ASSERT_EQ(body.size(), 1u);
    const Json& record = body.at("cell");
    std::vector<std::string> members;
    for (const auto& [key, value] : record.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"host", "signed_message", "message"}));
    EXPECT_EQ(record["host"], "cell-self");
    EXPECT_TRUE(record["message"].get<std::string>().starts_with("host=cell-self;timestamp="));
    EXPECT_TRUE(logs.contains("DEBUG - Using in-memory cache"));
    EXPECT_EQ(read_file(cache_file()), to_json_text(directory, 4));
}

// A file just written has a current modification time, so it is within the expiry and a new Cell
// answers from it without any request.
TEST_F(DirectoryTest, AFreshCacheFileAnswersANewCellWithoutARequest) {
    write_file(cache_file(), to_json_text(directory, 4));
    Cell restarted(config);
    EXPECT_EQ(run_on(io, restarted.list_cells()), directory);
    EXPECT_EQ(fetches(), 0u);
    EXPECT_TRUE(logs.contains("DEBUG - Using file cache"));
    run_on(io, restarted.close());
}

// While the file is fresh it answers even when it is "[]" or cannot be parsed. Both give an empty
// list and no fetch, though a route with a full list is ready; only the bad text adds a warning.
TEST_F(DirectoryTest, AFreshEmptyOrUnreadableCacheFileIsAnEmptyListWithoutARequest) {
    server.route("/api/list_cells", Reply::json(cells_reply(directory)));
    for (const std::string content : {"[]", "{not json"}) {
        write_file(cache_file(), content);
        EXPECT_EQ(list_cells(), Json::array()) << content;
        EXPECT_EQ(list_cells(), Json::array()) << content;
    }
    EXPECT_EQ(fetches(), 0u);
    const auto records = logs.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [](const std::string& r) { return r.starts_with("WARNING - Failed to load cache file: "); }));
}

// Sets access and modification times to one second past config.cache_expiry (in seconds) ago, so
// the file counts as expired and the next call fetches and overwrites it.
TEST_F(DirectoryTest, AnExpiredCacheFileIsFetchedAgain) {
    server.route("/api/list_cells", Reply::json(cells_reply(directory)));
    write_file(cache_file(), R"([{"cell_id": "old"}])");
    const auto old = std::chrono::system_clock::now() - std::chrono::seconds(config.cache_expiry + 1);
    const timespec t{std::chrono::system_clock::to_time_t(old), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, cache_file().c_str(), times, 0), 0);

    EXPECT_EQ(list_cells(), directory);
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(read_file(cache_file()), to_json_text(directory, 4));
}

// A vector of replies is served in order, so the forced second fetch gets `newer`, which then
// replaces both the memory cache and the file.
TEST_F(DirectoryTest, UpdateAlwaysFetchesAndStoresWhatItGot) {
    const Json newer = Json::parse(R"([{"cell_id": "z", "public_key": "PEM-Z"}])");
    server.route("/api/list_cells", std::vector<Reply>{Reply::json(cells_reply(directory)), Reply::json(cells_reply(newer))});
    EXPECT_EQ(list_cells(), directory);

    EXPECT_EQ(list_cells(true), newer);
    EXPECT_EQ(list_cells(), newer);
    EXPECT_EQ(fetches(), 2u);
    EXPECT_EQ(read_file(cache_file()), to_json_text(newer, 4));
}

// An empty object, an unrelated member, an empty body and a null Cells all give an empty list.
// That empty list overwrites the stale file as plain "[]", with no indentation.
TEST_F(DirectoryTest, RepliesWithoutAListGiveAnEmptyListThatIsStored) {
    for (const Reply& reply : {Reply::json(Json::object()), Reply::json(Json{{"Other", 1}}), Reply::text("", 200),
                               Reply::json(Json{{"Cells", nullptr}})}) {
        server.route("/api/list_cells", reply);
        write_file(cache_file(), R"([{"cell_id": "stale"}])");
        EXPECT_EQ(list_cells(true), Json::array()) << reply.body;
        EXPECT_EQ(read_file(cache_file()), "[]");
    }
}

// EXPECT_THROW only proves a runtime_error or subclass; the second call checks that the error is
// not a VeltraneError, so callers catching only the library's errors will not catch it.
TEST_F(DirectoryTest, AReplyThatIsNoObjectReachesTheCaller) {
    server.route("/api/list_cells", Reply::json(Json::array({1, 2})));
    EXPECT_THROW(list_cells(true), std::runtime_error);
    try {
        list_cells(true);
    } catch (const VeltraneError&) {
        ADD_FAILURE() << "a malformed reply is not one of the library's failures";
    } catch (const std::exception&) {
    }
}

// The second fetch gets a 503, so update gives an empty list and logs the error but writes
// nothing. The next plain call is served from memory, which keeps the fetch count at 2.
TEST_F(DirectoryTest, AFailedFetchLeavesBothCachesAsTheyWere) {
    server.route("/api/list_cells", std::vector<Reply>{Reply::json(cells_reply(directory)), Reply::json(Json::object(), 503)});
    EXPECT_EQ(list_cells(), directory);

    EXPECT_EQ(list_cells(true), Json::array());

    EXPECT_TRUE(logs.contains("ERROR - Failed to fetch cells: HTTP 503 error"));
    EXPECT_EQ(read_file(cache_file()), to_json_text(directory, 4));
    EXPECT_EQ(list_cells(), directory);
    EXPECT_EQ(fetches(), 2u);
}

// The empty list of a failed fetch is told apart from a network that lists nothing by the
// failure's text, for a caller that asks for it; the list itself stays the empty list.
TEST_F(DirectoryTest, AFailedListFetchReportsItsErrorToWhoAsks) {
    // The first round gets failures and the second gets real empty lists. Both rounds give the
    // same empty result, so only the out-parameter, set on failure and left nullopt on success,
    // tells them apart.
    server.route("/api/list_cells", std::vector<Reply>{Reply::json(Json::object(), 503), Reply::json(cells_reply(Json::array()))});
    server.route("/api/list_agents", std::vector<Reply>{Reply::json(Json::object(), 500), Reply::json(Json{{"Agents", Json::array()}})});
    for (const char* round : {"failing", "answering"}) {
        SCOPED_TRACE(round);
        const bool failing = std::string(round) == "failing";
        std::optional<std::string> cells_failure;
        std::optional<std::string> agents_failure;
        EXPECT_EQ(run_on(io, cell->list_cells(true, &cells_failure)), Json::array());
        EXPECT_EQ(run_on(io, cell->list_agents(&agents_failure)), Json::array());
        EXPECT_EQ(cells_failure, failing ? std::optional<std::string>("HTTP 503 error") : std::nullopt);
        EXPECT_EQ(agents_failure, failing ? std::optional<std::string>("HTTP 500 error") : std::nullopt);
    }
}

// What the NetworkError a fetch throws says went wrong; nothing when it throws none.
template <class T>
std::optional<NetworkFailure> thrown_failure(asio::io_context& io, asio::awaitable<T> fetch) {
    // Only a NetworkError is turned into its failure kind; any other exception goes on to the test
    // and fails it.
    try {
        run_on(io, std::move(fetch));
    } catch (const NetworkError& e) {
        return e.failure();
    }
    return std::nullopt;
}

// The fetch_ forms give the raw value, store the cells in the file and memory cache, and print the
// status replies. The reply without a status gives "failed", and the later list_cells needs no new
// request.
TEST_F(DirectoryTest, TheFetchesGiveWhatTheNetworkSentAndStoreTheCells) {
    const Json agents = Json::parse(R"([{"agent_id": "ag1"}])");
    server.route("/api/list_cells", Reply::json(cells_reply(directory)));
    server.route("/api/list_agents", Reply::json(Json{{"Agents", agents}}));
    server.route("/api/check_dns_status", Reply::json(Json{{"status", "True"}}));
    server.route("/api/check_legal_status", Reply::json(Json::object()));
    PrintCapture prints;

    EXPECT_EQ(run_on(io, cell->fetch_cells()), directory);
    EXPECT_EQ(run_on(io, cell->fetch_agents()), agents);
    EXPECT_EQ(run_on(io, cell->fetch_dns_status()), "True");
    EXPECT_EQ(run_on(io, cell->fetch_legal_status()), "failed");

    EXPECT_EQ(read_file(cache_file()), to_json_text(directory, 4));
    EXPECT_EQ(list_cells(), directory);
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(prints.lines(), (std::vector<std::string>{R"({"status": "True"})", "{}"}));
}

// The caller that must tell a failed fetch from a network that lists nothing asks the fetch,
// which throws what went wrong; the plain operation still gives its empty result.
TEST_F(DirectoryTest, AFetchThatFailsThrowsWhyWhereThePlainOperationGivesItsEmptyResult) {
    // A silent server accepts the connection but never answers, so with the 1s timeout below the
    // client reports timed_out.
    TestServer silent;
    silent.set_silent(true);
    // A JSON string of 9u << 20 = 9,437,184 characters plus its quotes; the test expects
    // reply_too_large, so the client's size limit lies below this.
    const Reply huge = Reply::text("\"" + std::string(9u << 20, 'x') + "\"", 200, "application/json");
    for (const char* path : {"/api/list_cells", "/api/list_agents", "/api/check_dns_status", "/api/check_legal_status"}) {
        server.route(path, huge);
    }
    struct Case {
        const char* name;
        std::string network;
        NetworkFailure failure;
    };
    // The size case uses the working server, the refused case a port with nothing listening, and
    // the timeout case the silent server.
    const Case cases[] = {
        {"a reply over the size limit", server.host(), NetworkFailure::reply_too_large},
        {"a refused connection", "127.0.0.1:" + std::to_string(testing::closed_port()), NetworkFailure::connection},
        {"a server that never answers", silent.host(), NetworkFailure::timed_out},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Copies the fixture's config, so the case shares its credentials folder and the same
        // cells.json path is checked at the end.
        ClientConfig case_config = config;
        case_config.network = k.network;
        case_config.timeout = 1s;
        Cell fresh(case_config);
        LogCapture case_logs;
        PrintCapture prints;

        // The fetch_ forms throw the failure kind and neither log nor print, leaving reporting to
        // the caller.
        EXPECT_EQ(thrown_failure(io, fresh.fetch_cells()), k.failure);
        EXPECT_EQ(thrown_failure(io, fresh.fetch_agents()), k.failure);
        EXPECT_EQ(thrown_failure(io, fresh.fetch_dns_status()), k.failure);
        EXPECT_EQ(thrown_failure(io, fresh.fetch_legal_status()), k.failure);
        EXPECT_TRUE(case_logs.records_starting("ERROR - Failed to fetch").empty());
        EXPECT_TRUE(prints.lines().empty());

        // The plain forms swallow the same failure. The lists are empty and the statuses "failed",
        // with one error log for cells and one for agents, and the two status queries print one
        // line each.
        EXPECT_EQ(run_on(io, fresh.list_cells(true)), Json::array());
        EXPECT_EQ(run_on(io, fresh.list_agents()), Json::array());
        EXPECT_EQ(run_on(io, fresh.check_dns_status()), "failed");
        EXPECT_EQ(run_on(io, fresh.check_legal_status()), "failed");
        EXPECT_EQ(case_logs.records_starting("ERROR - Failed to fetch cells: Client error: ").size(), 1u);
        EXPECT_EQ(case_logs.records_starting("ERROR - Failed to fetch agents: Client error: ").size(), 1u);
        const auto lines = prints.lines();
        ASSERT_EQ(lines.size(), 2u);
        for (const auto& line : lines) EXPECT_TRUE(line.starts_with("Error validating cell: Client error: ")) << line;
        // No list was ever received, so no cache file was written.
        EXPECT_FALSE(fs::exists(cache_file()));
        run_on(io, fresh.close());
    }
}

// "a" is read from the cache; for "b" the entry with the empty key is passed over for the later
// "PEM-B2". One fetch serves both, and no refresh is logged.
TEST_F(DirectoryTest, TheKeyLookupAnswersFromTheCacheAndSkipsEmptyKeys) {
    server.route("/api/list_cells", Reply::json(cells_reply(directory)));
    EXPECT_EQ(run_on(io, cell->_get_target_cell_public_key("a")), "PEM-A");
    EXPECT_EQ(run_on(io, cell->_get_target_cell_public_key("b")), "PEM-B2");
    EXPECT_EQ(fetches(), 1u);
    for (const auto& r : logs.records()) EXPECT_FALSE(r.find("refreshing") != std::string::npos) << r;
}

// The cases are an unknown id, an entry without a key, an id present only in the second reply, and
// a network that is out. Each runs in its own credentials folder, so no cache file answers, and
// each makes exactly two fetches: the first fill and one refresh.
TEST_F(DirectoryTest, AMissingKeyRefreshesOnceThenFails) {
    struct Case {
        std::string target;
        std::vector<Reply> replies;
        std::optional<std::string> key;
    };
    const Json with_d = Json::parse(R"([{"cell_id": "d", "public_key": "PEM-D"}])");
    const Case cases[] = {
        {"zz", {Reply::json(cells_reply(directory))}, std::nullopt},
        {"c", {Reply::json(cells_reply(directory))}, std::nullopt},
        {"d", {Reply::json(cells_reply(directory)), Reply::json(cells_reply(with_d))}, "PEM-D"},
        {"a", {Reply::json(Json::object(), 503)}, std::nullopt},  // the network is out
    };
    for (const auto& k : cases) {
        TempDir case_dir;
        ClientConfig case_config = config;
        case_config.credentials_path = case_dir.path();
        Cell fresh(case_config);
        LogCapture case_logs;
        server.clear_requests();
        server.route("/api/list_cells", k.replies);
        try {
            // value_or gives EXPECT_EQ a string when no key is expected; those cases are meant to
            // throw CellNotFoundError instead, which the catch checks.
            EXPECT_EQ(run_on(io, fresh._get_target_cell_public_key(k.target)), k.key.value_or("none")) << k.target;
        } catch (const CellNotFoundError& e) {
            EXPECT_FALSE(k.key) << k.target;
            EXPECT_EQ(std::string(e.what()), "Cell not found: " + k.target);
        }
        EXPECT_EQ(fetches(), 2u) << k.target;
        EXPECT_TRUE(case_logs.contains("INFO - Cell " + k.target + " not in cache, refreshing")) << k.target;
        run_on(io, fresh.close());
    }
}

// Agents and tools are not cached: two list_agents calls make two requests, and the tools request
// carries the same auth record as the cell list.
TEST_F(DirectoryTest, AgentsAndToolsAreFetchedEachTime) {
    const Json agents = Json::parse(R"([{"agent_id": "ag1", "creator": "a", "config": "{}"}])");
    const Json tools = Json::parse(R"([1, "two", {"three": 3}])");
    server.route("/api/list_agents", Reply::json(Json{{"Agents", agents}}));
    server.route("/api/list_tools", Reply::json(Json{{"Tools", tools}}));

    EXPECT_EQ(run_on(io, cell->list_agents()), agents);
    EXPECT_EQ(run_on(io, cell->list_agents()), agents);
    EXPECT_EQ(run_on(io, cell->list_tools()), tools);

    EXPECT_EQ(server.requests("/api/list_agents").size(), 2u);
    const Json body = Json::parse(server.requests("/api/list_tools")[0].body);
    EXPECT_EQ(body.at("cell").at("host"), "cell-self");
}

// An HTTP 500 and an empty body both give an empty list rather than an error; only the agents
// failure's log text is checked.
TEST_F(DirectoryTest, AgentsAndToolsFailQuietlyToAnEmptyList) {
    server.route("/api/list_agents", Reply::json(Json::object(), 500));
    server.route("/api/list_tools", Reply::text(""));
    EXPECT_EQ(run_on(io, cell->list_agents()), Json::array());
    EXPECT_EQ(run_on(io, cell->list_tools()), Json::array());
    EXPECT_TRUE(logs.contains("ERROR - Failed to fetch agents: HTTP 500 error"));
}

// Only the exact string "True" gives "True": a boolean true, a lower-case "true" or a missing
// status gives "False". An empty object, an empty body, a non-object or an HTTP error gives
// "failed". The version query returns the value as sent, even the number 3, and an empty version
// gives "False".
TEST_F(DirectoryTest, StatusQueriesReadOnlyTheTextTrue) {
    struct Case {
        const char* path;
        Reply reply;
        Json expected;
        // The reply is printed first; when a failure adds its own message, that message is the
        // last line.
        std::string last_print;  // empty: the reply itself is the only print
    };
    const Case cases[] = {
        {"dns", Reply::json(Json{{"status", "True"}}), "True", ""},
        {"dns", Reply::json(Json{{"status", true}}), "False", ""},
        {"legal", Reply::json(Json{{"status", "true"}}), "False", ""},
        {"legal", Reply::json(Json{{"status", "True"}}), "True", ""},
        {"legal", Reply::json(Json{{"other", 1}}), "False", ""},
        {"dns", Reply::json(Json::object()), "failed", ""},
        {"dns", Reply::text(""), "failed", ""},
        {"dns", Reply::json(Json::array({1})), "failed", "Unexpected error during API call: the reply is not a JSON object"},
        {"legal", Reply::json(Json::object(), 500), "failed", "Error validating cell: HTTP 500 error"},
        {"version", Reply::json(Json{{"version", "1.4.2"}}), "1.4.2", ""},
        {"version", Reply::json(Json{{"version", 3}}), 3, ""},
        {"version", Reply::json(Json{{"version", ""}}), "False", ""},
        {"version", Reply::json(Json{{"status", "True"}}), "False", ""},
        {"version", Reply::text(""), "failed", ""},
    };
    for (const auto& k : cases) {
        // "version" maps to /api/check_client_version; the others map to /api/check_<path>_status,
        // e.g. "dns" to /api/check_dns_status.
        const std::string path = std::string("/api/") +
                                 (k.path == std::string("version") ? "check_client_version" : std::string("check_") + k.path + "_status");
        server.route(path, k.reply);
        PrintCapture prints;
        Json result;
        if (k.path == std::string("dns")) {
            result = run_on(io, cell->check_dns_status());
        } else if (k.path == std::string("legal")) {
            result = run_on(io, cell->check_legal_status());
        } else {
            result = run_on(io, cell->check_client_version());
        }
        EXPECT_EQ(result, k.expected) << path << " " << k.reply.body;
        ASSERT_FALSE(prints.lines().empty()) << path << " " << k.reply.body;
        if (k.last_print.empty()) {
            ASSERT_EQ(prints.lines().size(), 1u);
            // An empty body is compared with the printed text of a null Json, since it cannot be
            // parsed.
            EXPECT_EQ(prints.lines()[0], to_json_text(k.reply.body.empty() ? Json() : Json::parse(k.reply.body)));
        } else {
            EXPECT_EQ(prints.lines().back(), k.last_print) << path;
        }
    }
}

// The reply comes after 2000ms and the cancel after 200ms. The cancellation reaches the caller as
// such, not as a "failed" result, and nothing is printed.
TEST_F(DirectoryTest, CancellingAStatusQueryIsNoFailureOfIt) {
    server.route("/api/check_dns_status", Reply::json(Json{{"status", "True"}}).delayed(2000ms));
    PrintCapture prints;
    EXPECT_TRUE(testing::is_cancellation(testing::cancel_after(io, cell->check_dns_status(), 200ms)));
    EXPECT_TRUE(prints.lines().empty());
}

// with_cell closes the session when the body throws and rethrows the same CellNotFoundError. The
// second use opens a new session and closes it again, giving two of each log line.
TEST_F(DirectoryTest, ScopedUseClosesTheCellAndLetsTheErrorGoOnUnchanged) {
    server.route("/api/list_cells", Reply::json(cells_reply(directory)));
    try {
        run_on(io, with_cell(*cell, [](Cell& c) -> asio::awaitable<std::string> {
                   co_return co_await c._get_target_cell_public_key("nobody");
               }));
        FAIL() << "no error";
    } catch (const CellNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Cell not found: nobody");
    }
    EXPECT_TRUE(logs.contains("DEBUG - Closed HTTP session"));

    // Closing is not final: the cell goes on with a new session.
    const Json cells = run_on(io, with_cell(*cell, [](Cell& c) -> asio::awaitable<Json> { co_return co_await c.list_cells(true); }));
    EXPECT_EQ(cells, directory);
    const auto records = logs.records();
    EXPECT_EQ(std::count(records.begin(), records.end(), "DEBUG - Created new HTTP session"), 2);
    EXPECT_EQ(std::count(records.begin(), records.end(), "DEBUG - Closed HTTP session"), 2);
}

// A body that makes no request creates no session and opens no TCP connection, so with_cell does
// no network work on its own.
TEST_F(DirectoryTest, ScopedUseOpensNothingByItself) {
    const int value = run_on(io, with_cell(*cell, [](Cell&) -> asio::awaitable<int> { co_return 7; }));
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(logs.contains("DEBUG - Created new HTTP session"));
    EXPECT_EQ(server.tcp_connections(), 0u);
}

}  // namespace
}  // namespace veltrane
