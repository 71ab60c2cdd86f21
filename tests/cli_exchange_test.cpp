// The tool's exchange commands (tx, reply, stream, sync) run as a program against the local
// test server.

#include "tests/support/exchange_fixture.hpp"
#include "tests/support/run_tool.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wss_endpoints.hpp"
#include "veltrane/crypto/crypto_manager.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using testing::own_keys;
using testing::pushed_operation;
using testing::Reply;
using testing::run_tool;
using testing::stranger_keys;
using testing::target_keys;
using testing::TempDir;
using testing::TestServer;
using testing::WssScript;

// The tool started with its standard output on a pipe, for commands that run until a signal.
class RunningTool {
public:
    explicit RunningTool(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            std::freopen("/dev/null", "r", stdin);
            std::freopen("/dev/null", "w", stderr);
            std::vector<std::string> copy = args;
            std::string path = testing::tool_path();
            std::vector<char*> argv{path.data()};
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        _out = out[0];
    }
    ~RunningTool() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        ::close(_out);
    }

    // The next line of standard output, or nothing when none comes in time.
    std::optional<std::string> line(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = _buffer.find('\n'); end != std::string::npos) {
                std::string l = _buffer.substr(0, end);
                _buffer.erase(0, end + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(_out, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            _buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Sends the signal and returns the exit status (-1 when the program did not exit).
    int stop(int signal) {
        ::kill(_pid, signal);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t _pid = -1;
    int _out = -1;
    std::string _buffer;
};

class CliExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_credentials(dir.path(), "own-cell", own_keys().private_pem);
        Json cells = Json::array();
        cells.push_back({{"cell_id", "target-cell"}, {"public_key", target_keys().public_pem}});
        server.route("/api/list_cells", Reply::json(Json{{"Cells", cells}}));
    }

    std::vector<std::string> args(std::vector<std::string> command) const {
        std::vector<std::string> all{"--network", server.host(), "--credentials", dir.path().string()};
        all.insert(all.end(), command.begin(), command.end());
        return all;
    }

    TestServer server;
    TempDir dir;
};

TEST_F(CliExchangeTest, TxPrintsTheResult) {
    server.route("/api/activate_tx/target-cell", Reply::json(Json{{"response", {{"html", "<b>ok</b>"}}}}));
    auto r = run_tool(args({"tx", "target-cell"}), R"({"item": 1})");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out), Json({{"html", "<b>ok</b>"}}));

    server.route("/api/activate_tx/target-cell", Reply::json(Json{{"response", {{"ciphertext", "AAAA"},
                                                                                 {"nonce", "AAAAAAAAAAAAAAAA"},
                                                                                 {"ephemeralPublicKey", "AAAA"}}}}));
    r = run_tool(args({"tx", "target-cell"}), "{}");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
}

TEST_F(CliExchangeTest, ReplyPrintsNull) {
    testing::write_file(dir / "transmitter.pem", target_keys().public_pem);
    server.route("/api/tx_response/target-cell", Reply::json(Json::object()));
    const auto r = run_tool(args({"reply", "target-cell", (dir / "transmitter.pem").string()}), R"({"ok": true})");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    EXPECT_EQ(server.requests("/api/tx_response/target-cell").size(), 1u);
}

TEST_F(CliExchangeTest, StreamPrintsTrueOrFalse) {
    server.wss().script("/stream/target-cell", {WssScript::pushing({"ok"}), WssScript::refusing(403)});
    auto r = run_tool(args({"stream", "target-cell"}), R"({"chunk": 1})");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "true\n");
    r = run_tool(args({"stream", "target-cell"}), R"({"chunk": 2})");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "false\n");
}

TEST_F(CliExchangeTest, ErrorsOfTheOperationsEndWithStatusOne) {
    auto r = run_tool(args({"stream", "nobody"}), "{}");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(r.err.rfind("veltrane: ")), "veltrane: Cell not found: nobody\n");
    r = run_tool(args({"reply", "target-cell"}), "{}");
    EXPECT_EQ(r.status, 2);

    testing::write_credentials(dir.path(), "", own_keys().private_pem);
    r = run_tool(args({"sync"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(r.err.rfind("veltrane: ")), "veltrane: host is required for Cell sync\n");
}

TEST_F(CliExchangeTest, SyncPrintsOneLinePerOperationUntilASignal) {
    server.wss().script("/sync/own-cell", WssScript::pushing({pushed_operation({{"n", 1}}), pushed_operation({{"n", 2}})}));
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const std::size_t before = server.wss().connections("/sync/own-cell").size();
        RunningTool tool(args({"sync"}));
        for (const int n : {1, 2}) {
            const auto line = tool.line(20s);
            ASSERT_TRUE(line);
            EXPECT_EQ(Json::parse(*line), Json({{"data", {{"n", n}}}}));
        }
        EXPECT_EQ(tool.stop(signal), 0);
        const auto connections = server.wss().connections("/sync/own-cell");
        ASSERT_EQ(connections.size(), before + 1);
        EXPECT_TRUE(server.wss().wait_for(
            "/sync/own-cell", [&](const auto& c) { return c[before].ended; }, 5s));
        EXPECT_EQ(server.wss().connections("/sync/own-cell")[before].close_code, 1000);
    }
}

}  // namespace
}  // namespace veltrane
