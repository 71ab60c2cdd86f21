// Administration of a connected cell against a local HTTPS server, with HOME in a temporary
// folder: the flat authenticated bodies, the reply tests, and the removal of local files.

#include "veltrane/cell/cell.hpp"

#include "tests/support/async_run.hpp"
#include "tests/support/credential_files.hpp"
#include "tests/support/print_capture.hpp"
#include "tests/support/sent_requests.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "veltrane/blocking_work.hpp"
#include "veltrane/crypto/bip39.hpp"
#include "veltrane/crypto/signature.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace veltrane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::member_names;
using testing::only_body;
using testing::PrintCapture;
using testing::read_file;
using testing::Reply;
using testing::run_on;
using testing::TempDir;
using testing::TempHome;
using testing::TestServer;
using testing::write_file;

constexpr const char* phrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
const std::vector<std::string> local_files = {".env", "private_key.pem", "public_key.pem", "cells.json",
                                              "nodes.json"};
const std::vector<std::string> vault_files = {"credentials.enc", ".encrypted", ".lockout"};

class AdministrationTest : public ::testing::Test {
protected:
    TempHome home;
    TempDir configured;  // the cell's own credentials folder, which removals never touch
    TestServer server;
    asio::io_context io;
    DerivedKeys keys = *BaseClient::derive_keys_from_mnemonic(phrase);
    std::vector<std::unique_ptr<Cell>> cells;

    void SetUp() override {
        testing::CredentialFiles files;
        for (const auto& name : local_files) files.emplace(name, "configured " + name);
        testing::write_credential_files(configured.path(), files);
        fill_home();
    }
    void TearDown() override {
        for (auto& cell : cells) run_on(io, cell->close());
    }

    void fill_home() {
        for (const auto& name : local_files) write_file(home.credentials() / name, "home " + name);
        for (const auto& name : vault_files) write_file(home.credentials() / name, "vault " + name);
    }

    // A cell with this host, signing with the phrase's key, configured on another folder.
    Cell& cell(const std::string& host = "acme.example::cell") {
        write_file(configured / ".env", host.empty() ? "TYPE=business\n" : "HOST=" + host + "\n");
        write_file(configured / "private_key.pem", keys.private_pem);
        ClientConfig config;
        config.credentials_path = configured.path();
        config.network = server.host();
        cells.push_back(std::make_unique<Cell>(config));
        return *cells.back();
    }

    std::vector<std::string> home_files_left() const {
        std::vector<std::string> left;
        for (const auto& name : local_files) {
            if (fs::exists(fs::symlink_status(home.credentials() / name))) left.push_back(name);
        }
        return left;
    }
    bool home_untouched() const { return home_files_left() == local_files; }
    void expect_vault_and_configured_files_kept() const {
        for (const auto& name : vault_files) EXPECT_TRUE(fs::exists(home.credentials() / name)) << name;
        for (const auto& name : local_files) EXPECT_TRUE(fs::exists(configured / name)) << name;
    }

    // The only request to the path: its method and parsed body, checked to open with a fresh
    // authentication record of the cell.
    Json flat_body(const std::string& path, const std::string& method, const std::string& host) {
        const Json body = only_body(server, path, method);
        if (body.is_null()) return body;
        EXPECT_FALSE(body.contains("cell"));
        const auto names = member_names(body);
        EXPECT_GE(names.size(), 3u);
        if (names.size() < 3) return body;
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
                  (std::vector<std::string>{"host", "signed_message", "message"}));
        EXPECT_EQ(body["host"], host);
        const std::string message = body["message"];
        EXPECT_TRUE(message.starts_with("host=" + host + ";timestamp=")) << message;
        EXPECT_TRUE(ecdsa_verify_base64(keys.public_key, message, body["signed_message"].get<std::string>()));
        return body;
    }

    // The network's reply to the path, and what the operation then gives and prints last.
    struct ReplyCase {
        Reply reply;
        std::string result;
        std::string last_print;
    };
    template <class Operation>
    void expect_results(const std::string& path, const std::vector<ReplyCase>& cases, Operation operation) {
        for (const ReplyCase& c : cases) {
            SCOPED_TRACE(c.reply.body);
            server.route(path, c.reply);
            PrintCapture prints;
            EXPECT_EQ(run_on(io, operation(cell())), c.result);
            ASSERT_FALSE(prints.lines().empty());
            EXPECT_TRUE(prints.lines().back().starts_with(c.last_print)) << prints.lines().back();
        }
    }
};

// --- removal of the local credentials ---

TEST_F(AdministrationTest, DisconnectRemovesTheFiveHomeFilesOnlyAndMakesNoRequest) {
    PrintCapture prints;
    Cell& c = cell();
    run_on(io, c.disconnect_cell());
    EXPECT_TRUE(home_files_left().empty());
    EXPECT_TRUE(fs::is_directory(home.credentials()));
    expect_vault_and_configured_files_kept();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(prints.lines().empty());
}

TEST_F(AdministrationTest, DisconnectSkipsMissingFilesSilently) {
    fs::remove(home.credentials() / "private_key.pem");
    fs::remove(home.credentials() / "nodes.json");
    PrintCapture prints;
    Cell& c = cell();
    run_on(io, c.disconnect_cell());
    EXPECT_TRUE(home_files_left().empty());
    EXPECT_TRUE(prints.lines().empty());

    // No folder at all is no error either.
    fs::remove_all(home.credentials());
    run_on(io, c.disconnect_cell());
    EXPECT_TRUE(prints.lines().empty());
}

TEST_F(AdministrationTest, DisconnectWithoutHostDeletesNothing) {
    PrintCapture prints;
    Cell& c = cell("");
    ASSERT_TRUE(c.host.empty());
    run_on(io, c.disconnect_cell());
    EXPECT_TRUE(home_untouched());
    EXPECT_TRUE(prints.lines().empty());
}

TEST_F(AdministrationTest, AFileThatCannotBeDeletedDoesNotStopTheOthers) {
    fs::remove(home.credentials() / "cells.json");
    write_file(home.credentials() / "cells.json" / "inside", "x");  // a folder with content
    PrintCapture prints;
    Cell& c = cell();
    run_on(io, c.disconnect_cell());
    EXPECT_EQ(home_files_left(), std::vector<std::string>{"cells.json"});
    const auto lines = prints.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Warning: Failed to delete cells.json: ")) << lines[0];
    EXPECT_GT(lines[0].size(), std::string("Warning: Failed to delete cells.json: ").size());
}

TEST_F(AdministrationTest, ASymlinkIsRemovedNotItsTarget) {
    TempDir elsewhere;
    write_file(elsewhere / "precious", "keep me");
    fs::remove(home.credentials() / "nodes.json");
    fs::create_symlink(elsewhere / "precious", home.credentials() / "nodes.json");
    Cell& c = cell();
    run_on(io, c.disconnect_cell());
    EXPECT_TRUE(home_files_left().empty());
    EXPECT_EQ(read_file(elsewhere / "precious"), "keep me");
}

TEST(BlockingWorkTest, RunsOnAWorkerAndResumesOnTheCallersThread) {
    asio::io_context io;
    std::thread::id worker;
    std::thread::id resumed;
    std::atomic<bool> work_done{false};
    bool loop_free_during_work = false;
    auto op = [&]() -> asio::awaitable<int> {
        auto work = [&] {
            worker = std::this_thread::get_id();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            work_done = true;
            return 7;
        };
        const int value = co_await run_blocking(work);
        resumed = std::this_thread::get_id();
        co_return value;
    };
    // The loop serves a timer while the blocking work still runs.
    asio::steady_timer timer(io, std::chrono::milliseconds(20));
    timer.async_wait([&](auto) { loop_free_during_work = !work_done; });
    EXPECT_EQ(run_on(io, op()), 7);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(resumed, std::this_thread::get_id());
    EXPECT_TRUE(loop_free_during_work);

    auto failing = []() -> asio::awaitable<void> {
        co_await run_blocking([] { throw std::runtime_error("boom"); });
    };
    EXPECT_THROW(run_on(io, failing()), std::runtime_error);
}

// --- delete_cell ---

TEST_F(AdministrationTest, DeleteCellSendsTheFlatRecordAndRemovesFilesOnANonEmptyStatus) {
    const std::vector<Json> statuses = {"True", true, "False", 1, "no"};
    for (const Json& status : statuses) {
        SCOPED_TRACE(to_json_text(status));
        fill_home();
        server.clear_requests();
        server.route("/api/delete_cell", Reply::json({{"status", status}}));
        PrintCapture prints;
        Cell& c = cell();
        EXPECT_TRUE(run_on(io, c.delete_cell()));
        const Json body = flat_body("/api/delete_cell", "DELETE", "acme.example::cell");
        EXPECT_EQ(body.size(), 3u);
        EXPECT_EQ(prints.lines(),
                  (std::vector<std::string>{to_json_text(Json{{"status", status}}),
                                            "✅ Veltrane Cell 'acme.example::cell' successfully deleted from "
                                            "server. Removing local files..."}));
        EXPECT_TRUE(home_files_left().empty());
        expect_vault_and_configured_files_kept();
    }
}

TEST_F(AdministrationTest, DeleteCellKeepsTheFilesWhenTheNetworkDidNotConfirm) {
    const std::string refused = "❌ Veltrane Cell 'acme.example::cell' deletion failed on server. (Status was not True)";
    struct Case {
        Reply reply;
        std::vector<std::string> prints;
    };
    const std::vector<Case> cases = {
        {Reply::json({{"status", false}}), {R"({"status": false})", refused}},
        {Reply::json({{"status", ""}}), {R"({"status": ""})", refused}},
        {Reply::json({{"status", nullptr}}), {R"({"status": null})", refused}},
        {Reply::json({{"deleted", "True"}}), {R"({"deleted": "True"})", refused}},
        {Reply::json(Json::object()), {"{}", refused}},
        {Reply::json(nullptr), {"null", refused}},
        {Reply::json({{"status", "True"}}, 500), {"Error deleting cell: HTTP 500 error"}},
        {Reply::json({{"status", "True"}}, 404), {"Error deleting cell: HTTP 404 error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body);
        server.route("/api/delete_cell", c.reply);
        PrintCapture prints;
        Cell& client = cell();
        EXPECT_FALSE(run_on(io, client.delete_cell()));
        EXPECT_EQ(prints.lines(), c.prints);
        EXPECT_TRUE(home_untouched());
    }
    // A reply that is not an object cannot be read: nothing is removed either.
    server.route("/api/delete_cell", Reply::json(Json::array({"True"})));
    PrintCapture prints;
    Cell& client = cell();
    EXPECT_FALSE(run_on(io, client.delete_cell()));
    ASSERT_EQ(prints.lines().size(), 2u);
    EXPECT_TRUE(prints.lines()[1].starts_with("Unexpected error during API call: ")) << prints.lines()[1];
    EXPECT_TRUE(home_untouched());
}

TEST_F(AdministrationTest, DeleteWithoutHostRefusesWithoutARequest) {
    server.route("/api/delete_cell", Reply::json({{"status", "True"}}));
    server.route("/api/delete_sub_cell", Reply::json({{"status", "True"}}));
    PrintCapture prints;
    Cell& c = cell("");
    EXPECT_FALSE(run_on(io, c.delete_cell()));
    run_on(io, c.delete_sub_cell("sub-1"));
    EXPECT_EQ(prints.lines(), (std::vector<std::string>{"Error: Cell host is not loaded. Cannot delete.",
                                                         "Error: Cell host is not loaded. Cannot delete."}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(home_untouched());
}

// --- delete_sub_cell ---

TEST_F(AdministrationTest, DeleteSubCellSendsTheMemberCellAndOnlyPrintsTheReply) {
    server.route("/api/delete_sub_cell", Reply::json({{"status", "True"}}));
    PrintCapture prints;
    Cell& c = cell();
    run_on(io, c.delete_sub_cell("employee::cell"));
    const Json body = flat_body("/api/delete_sub_cell", "DELETE", "acme.example::cell");
    EXPECT_EQ(member_names(body), (std::vector<std::string>{"host", "signed_message", "message", "member_cell"}));
    EXPECT_EQ(body["member_cell"], "employee::cell");
    EXPECT_EQ(prints.lines(), std::vector<std::string>{R"({"status": "True"})"});
    EXPECT_TRUE(home_untouched());

    server.route("/api/delete_sub_cell", Reply::json(Json::object(), 502));
    prints.clear();
    run_on(io, c.delete_sub_cell("employee::cell"));
    EXPECT_EQ(prints.lines(), std::vector<std::string>{"Error deleting cell: HTTP 502 error"});
}

// --- add_sub_cell ---

TEST_F(AdministrationTest, AddSubCellSendsAFreshKeyAndReturnsItsMnemonicWithTheHost) {
    server.route("/api/create_sub_cell", Reply::json({{"host", "employee::cell"}}));
    PrintCapture prints;
    Cell& c = cell();
    const auto result = run_on(io, c.add_sub_cell("Jo Smith"));
    ASSERT_TRUE(result);
    const auto& [mnemonic, sub_host] = *result;
    EXPECT_TRUE(bip39::is_valid(mnemonic));
    EXPECT_EQ(bip39::normalize(mnemonic), mnemonic);
    EXPECT_EQ(sub_host, "employee::cell");

    const Json body = flat_body("/api/create_sub_cell", "POST", "acme.example::cell");
    EXPECT_EQ(member_names(body), (std::vector<std::string>{"host", "signed_message", "message",
                                                            "employee_public_key", "employee_name"}));
    EXPECT_EQ(body["employee_public_key"], BaseClient::derive_keys_from_mnemonic(mnemonic)->public_pem);
    EXPECT_EQ(body["employee_name"], "Jo Smith");
    EXPECT_EQ(prints.lines(), std::vector<std::string>{R"({"host": "employee::cell"})"});
    EXPECT_FALSE(prints.mentions(mnemonic));

    // Each sub cell gets its own phrase.
    const auto second = run_on(io, c.add_sub_cell("Jo Smith"));
    ASSERT_TRUE(second);
    EXPECT_NE(second->first, mnemonic);
}

TEST_F(AdministrationTest, AddSubCellRepliesWithoutHostOrEmpty) {
    struct Case {
        Reply reply;
        bool has_pair;
        std::string last_print;
    };
    const std::vector<Case> cases = {
        {Reply::json({{"status", "ok"}}), true, R"({"status": "ok"})"},
        {Reply::json(Json::object()), false, "{}"},
        {Reply::json(nullptr), false, "null"},
        {Reply::json({{"host", "x"}}, 500), false, "Error adding sub cell: HTTP 500 error"},
        {Reply::json(Json::array({"x"})), false, "Unexpected error during API call: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body);
        server.route("/api/create_sub_cell", c.reply);
        PrintCapture prints;
        Cell& client = cell();
        const auto result = run_on(io, client.add_sub_cell("n"));
        EXPECT_EQ(result.has_value(), c.has_pair);
        if (result) {
            EXPECT_EQ(result->second, Json(false));
        }
        ASSERT_FALSE(prints.lines().empty());
        EXPECT_TRUE(prints.lines().back().starts_with(c.last_print)) << prints.lines().back();
    }
}

TEST_F(AdministrationTest, AddSubCellDoesNotTestTheOwnHost) {
    server.route("/api/create_sub_cell", Reply::json({{"host", "sub"}}));
    Cell& c = cell("");
    const auto result = run_on(io, c.add_sub_cell("n"));
    ASSERT_TRUE(result);
    EXPECT_EQ(flat_body("/api/create_sub_cell", "POST", "")["employee_name"], "n");
}

// --- verify_ownership and approve_business ---

TEST_F(AdministrationTest, DomainIsTheHostWithEveryCellMarkerRemoved) {
    server.route("/api/verify_ownership", Reply::json({{"status", "True"}}));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"acme.example::cell", "acme.example"},
        {"a::cellb::cell", "ab"},
        {"::cell::cell", ""},
        {"plain.example", "plain.example"},
        {"x::cel", "x::cel"},
    };
    for (const auto& [host, domain] : cases) {
        server.clear_requests();
        Cell& c = cell(host);
        EXPECT_EQ(run_on(io, c.verify_ownership("challenge")), "success");
        const Json body = flat_body("/api/verify_ownership", "POST", host);
        EXPECT_EQ(member_names(body),
                  (std::vector<std::string>{"host", "signed_message", "message", "challenge_value", "domain"}));
        EXPECT_EQ(body["challenge_value"], "challenge");
        EXPECT_EQ(body["domain"], domain) << host;
    }
}

TEST_F(AdministrationTest, VerifyOwnershipNeedsTheStatusTextTrue) {
    expect_results("/api/verify_ownership", {
        {Reply::json({{"status", "True"}}), "success", R"({"status": "True"})"},
        {Reply::json({{"status", true}}), "failed", R"({"status": true})"},
        {Reply::json({{"status", "true"}}), "failed", R"({"status": "true"})"},
        {Reply::json({{"success", "True"}}), "failed", R"({"success": "True"})"},
        {Reply::json(Json::object()), "failed", "{}"},
        {Reply::json({{"status", "True"}}, 500), "failed", "Error validating cell: HTTP 500 error"},
        {Reply::json("True"), "failed", "Unexpected error during API call: "},
    }, [](Cell& client) { return client.verify_ownership("v"); });
}

TEST_F(AdministrationTest, ApproveBusinessSendsTheLegalDataWithTheNetworksSpelling) {
    server.route("/api/approve_business_request", Reply::json({{"success", "True"}}));
    Cell& c = cell();
    EXPECT_EQ(run_on(io, c.approve_business("Acme Ltd", "HRB 1", "DE", "1 Main St", std::string("DE123"))), "success");
    const Json body = flat_body("/api/approve_business_request", "POST", "acme.example::cell");
    EXPECT_EQ(member_names(body),
              (std::vector<std::string>{"host", "signed_message", "message", "business_name", "registartion_number",
                                        "registartion_country", "business_address", "tax_number", "domain"}));
    EXPECT_EQ(body["business_name"], "Acme Ltd");
    EXPECT_EQ(body["registartion_number"], "HRB 1");
    EXPECT_EQ(body["registartion_country"], "DE");
    EXPECT_EQ(body["business_address"], "1 Main St");
    EXPECT_EQ(body["tax_number"], "DE123");
    EXPECT_EQ(body["domain"], "acme.example");
}

TEST_F(AdministrationTest, ApproveBusinessWithoutTaxNumberSendsNoTax) {
    server.route("/api/approve_business_request", Reply::json({{"success", "True"}}));
    for (const std::optional<std::string>& tax : {std::optional<std::string>(), std::optional<std::string>("")}) {
        server.clear_requests();
        Cell& c = cell();
        EXPECT_EQ(run_on(io, c.approve_business("n", "r", "c", "a", tax)), "success");
        EXPECT_EQ(flat_body("/api/approve_business_request", "POST", "acme.example::cell")["tax_number"], "no_tax");
    }
}

TEST_F(AdministrationTest, ApproveBusinessNeedsTheSuccessTextTrue) {
    expect_results("/api/approve_business_request", {
        {Reply::json({{"success", "True"}}), "success", R"({"success": "True"})"},
        {Reply::json({{"status", "True"}}), "failed", R"({"status": "True"})"},
        {Reply::json({{"success", true}}), "failed", R"({"success": true})"},
        {Reply::json(nullptr), "failed", "null"},
        {Reply::json({{"success", "True"}}, 401), "failed", "Error validating cell: HTTP 401 error"},
        {Reply::json(Json::array()), "failed", "[]"},
        {Reply::json(Json::array({1})), "failed", "Unexpected error during API call: "},
    }, [](Cell& client) { return client.approve_business("n", "r", "c", "a"); });
}

}  // namespace
}  // namespace veltrane
