// The tool's directory and status commands against a local HTTPS server.

#include "tests/support/run_tool.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "veltrane/json_text.hpp"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using testing::Reply;
using testing::TestServer;

const Json directory = Json::parse(R"([{"cell_id": "a", "public_key": "PEM-A", "operator": "A"}])");

class CliDirectoryTest : public ::testing::Test {
protected:
    CliDirectoryTest() {
        testing::write_file(creds.path() / ".env", "HOST=tool-cell\n");
        server.route("/api/list_cells", Reply::json(Json{{"Cells", directory}}));
        server.route("/api/list_agents", Reply::json(Json{{"Agents", {{{"agent_id", "x"}}}}}));
        server.route("/api/list_tools", Reply::json(Json::object()));
        server.route("/api/check_dns_status", Reply::json(Json{{"status", "True"}}));
        server.route("/api/check_legal_status", Reply::json(Json{{"status", true}}));
        server.route("/api/check_client_version", Reply::json(Json{{"version", "2.0"}}));
    }

    // SSL_CERT_FILE, pointing at the test CA, is inherited from this process.
    testing::ToolResult run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--network", server.host(), "--credentials", creds.path().string()});
        return testing::run_tool(args);
    }

    TestServer server;
    testing::TempDir creds;
};

TEST_F(CliDirectoryTest, CommandsPrintTheirResultAsJson) {
    struct Case {
        std::vector<std::string> args;
        Json expected;
    };
    const Case cases[] = {
        {{"cells"}, directory},
        {{"cells", "--refresh"}, directory},
        {{"agents"}, Json::parse(R"([{"agent_id": "x"}])")},
        {{"tools"}, Json::array()},
        {{"status", "dns"}, "True"},
        {{"status", "legal"}, "False"},
        {{"status", "version"}, "2.0"},
    };
    for (const auto& k : cases) {
        const auto r = run(k.args);
        ASSERT_EQ(r.status, 0) << k.args[0] << ": " << r.err;
        EXPECT_EQ(Json::parse(r.out), k.expected) << k.args[0];
        EXPECT_TRUE(r.out.ends_with("\n"));
    }
}

TEST_F(CliDirectoryTest, CellsUsesTheCacheFileUnlessRefreshed) {
    ASSERT_EQ(run({"cells"}).status, 0);
    ASSERT_EQ(run({"cells"}).status, 0);
    EXPECT_EQ(server.requests("/api/list_cells").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(creds.path() / "cells.json"));
    ASSERT_EQ(run({"cells", "--refresh"}).status, 0);
    EXPECT_EQ(server.requests("/api/list_cells").size(), 2u);
}

TEST_F(CliDirectoryTest, TheStatusReplyPrintGoesToStandardError) {
    const auto r = run({"status", "dns"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\"True\"\n");
    EXPECT_NE(r.err.find(R"({"status": "True"})"), std::string::npos) << r.err;
}

TEST_F(CliDirectoryTest, AnUnreachableNetworkIsAResultNotACrash) {
    auto r = testing::run_tool({"--network", "127.0.0.1:1", "--credentials", creds.path().string(), "status", "dns"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\"failed\"\n");
    r = testing::run_tool({"--network", "127.0.0.1:1", "--credentials", creds.path().string(), "agents"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n");
}

TEST_F(CliDirectoryTest, WrongCallsAreUsageErrors) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"cells", "--bogus"}, {"cells", "--refresh", "x"}, {"agents", "x"}, {"status"}, {"status", "dnss"}}) {
        EXPECT_EQ(run(args).status, 2) << args.back();
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace veltrane
