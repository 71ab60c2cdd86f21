// End to end through the devnet with real processes: the devnet, the demo agent and the
// veltrane tool for two cells, each cell with a home of its own, trusting the devnet's CA
// through SSL_CERT_FILE.

#include "tests/support/devnet_processes.hpp"
#include "veltrane/json_text.hpp"

#include <gtest/gtest.h>

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;

class DevnetEndToEnd : public ::testing::Test {
protected:
    DevnetProcesses net;
    ToolResult tool(const std::string& home, const std::vector<std::string>& args, const std::string& input = "") {
        return net.tool(home, args, input);
    }
};

TEST_F(DevnetEndToEnd, CellsTalkToTheAgentAndToEachOtherThroughTheDevnet) {
    const std::string alice = net.onboard("alice");
    const std::string bob = net.onboard("bob");

    // The agent registers itself; its creator is its cell.
    const Json agent = net.registered_agent("alice");
    EXPECT_EQ(Json::parse(agent["config"].get<std::string>())["agent_meta"]["agent_id"], "demo-agent");
    const std::string agent_cell = agent["creator"].get<std::string>();

    // A transaction to the agent comes back sealed for alice and opened by her tool.
    EXPECT_EQ(net.echo_from_agent("alice", agent_cell, "hi")["echo"]["text"], "hi");
    EXPECT_EQ(tool("alice", {"tx", agent_cell}, R"({"type": "note_set", "key": "k", "value": "v"})").status, 0);
    EXPECT_EQ(Json::parse(tool("alice", {"tx", agent_cell}, R"({"type": "note_get", "key": "k"})").out)["value"], "v");
    EXPECT_TRUE(Json::parse(tool("bob", {"tx", agent_cell}, R"({"type": "note_get", "key": "k"})").out)["value"].is_null());
    const Json index = Json::parse(tool("bob", {"tx", agent_cell}, R"({"type": "get_index"})").out);
    EXPECT_NE(index["html"].get<std::string>().find("<!DOCTYPE html>"), std::string::npos);
    // One script of its own, which only posts to the page that shows it; no inline handler.
    const std::string html = index["html"].get<std::string>();
    EXPECT_EQ(html.find("<script"), html.rfind("<script"));
    EXPECT_NE(html.find("parent.postMessage({ channel: 'agent-request'"), std::string::npos);
    for (const char* handler : {" onclick", " onload", " onerror", " onsubmit", "javascript:"}) EXPECT_EQ(html.find(handler), std::string::npos) << handler;

    // Bob listens; alice's stream reaches him.
    const std::vector<std::string> sync_args{"--network", net.network(), "sync"};
    const std::map<std::string, std::string> bob_home{{"HOME", (net.dir() / "bob").string()}};
    {
        auto listening = net.start(tool_path(), sync_args, "bob-sync-1", bob_home);
        const ToolResult streamed = tool("alice", {"stream", bob}, R"({"cell_message": {"message": "live hello"}})");
        EXPECT_EQ(streamed.status, 0) << streamed.err;
        EXPECT_TRUE(eventually([&] { return listening->out().find("live hello") != std::string::npos; }, 10s)) << listening->err();
        EXPECT_TRUE(exited_cleanly(listening->stop()));
    }

    // Bob is gone; alice's next stream waits for him and arrives when he connects.
    EXPECT_EQ(tool("alice", {"stream", bob}, R"({"cell_message": {"message": "while away"}})").status, 0);
    auto again = net.start(tool_path(), sync_args, "bob-sync-2", bob_home);
    EXPECT_TRUE(eventually([&] { return again->out().find("while away") != std::string::npos; }, 10s)) << again->err();
    const Json line = Json::parse(again->out().substr(0, again->out().find('\n')));
    EXPECT_EQ(line["from"], alice);
    EXPECT_EQ(line["data"]["cell_message"]["message"], "while away");
}

}  // namespace
}  // namespace veltrane::testing
