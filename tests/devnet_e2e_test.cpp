// End to end through the devnet with real processes: the devnet, the demo agent and the
// veltrane tool for two cells, each cell with a home of its own, trusting the devnet's CA
// through SSL_CERT_FILE.

#include "tests/support/run_tool.hpp"
#include "tests/support/temp_dir.hpp"
#include "veltrane/json_text.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;

unsigned short free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool port_answers(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool eventually(const std::function<bool()>& test, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!test()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A program running in the background, its output in files; ended with SIGTERM.
class Background {
public:
    Background(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::filesystem::path& out, const std::filesystem::path& err)
        : out_(out) {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            const int in = ::open("/dev/null", O_RDONLY);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<std::string> copy = args;
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~Background() { stop(); }
    // SIGTERM, then the exit status (SIGKILL after 5 s).
    int stop() {
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGTERM);
        int wstatus = 0;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (::waitpid(pid_, &wstatus, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &wstatus, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        return status_;
    }
    std::string output() const { return read_file(out_); }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::filesystem::path out_;
};

const std::string devnet_program = VELTRANE_BINARY_DIR "/tools/devnet/veltrane-devnet";
const std::string agent_program = VELTRANE_BINARY_DIR "/tools/demo_agent/veltrane-demo-agent";

class DevnetEndToEnd : public ::testing::Test {
protected:
    TempDir dir;
    unsigned short port = free_port();
    std::string network = "127.0.0.1:" + std::to_string(port);
    std::map<std::string, std::string> trust{{"SSL_CERT_FILE", (dir.path() / "devnet" / "ca.pem").string()},
                                             {"SSL_CERT_DIR", (dir.path() / "devnet").string()}};
    std::unique_ptr<Background> devnet;
    std::unique_ptr<Background> agent;

    void SetUp() override {
        devnet = std::make_unique<Background>(devnet_program,
                                              std::vector<std::string>{"--listen", network, "--data", (dir.path() / "devnet").string()},
                                              std::map<std::string, std::string>{}, dir / "devnet.out", dir / "devnet.err");
        ASSERT_TRUE(eventually([&] { return port_answers(port); }, 10s)) << read_file(dir / "devnet.err");
        agent = std::make_unique<Background>(agent_program,
                                             std::vector<std::string>{"--network", network, "--data", (dir.path() / "agent").string()},
                                             trust, dir / "agent.out", dir / "agent.err");
    }

    // The tool for a cell whose home is dir/<name>.
    ToolResult tool(const std::string& name, const std::vector<std::string>& args, const std::string& input = "") {
        auto env = trust;
        env["HOME"] = (dir.path() / name).string();
        std::vector<std::string> all{"--network", network};
        all.insert(all.end(), args.begin(), args.end());
        return run_tool(all, input, env);
    }

    // A community cell made and connected by the tool; its host.
    std::string onboard(const std::string& name) {
        std::filesystem::create_directories(dir.path() / name);
        const ToolResult made = tool(name, {"create-community"});
        EXPECT_EQ(made.status, 0) << made.err;
        const std::string mnemonic = Json::parse(made.out).get<std::string>();
        const ToolResult connected = tool(name, {"connect"}, mnemonic);
        EXPECT_EQ(connected.status, 0) << connected.err;
        return Json::parse(connected.out).get<std::string>();
    }
};

TEST_F(DevnetEndToEnd, CellsTalkToTheAgentAndToEachOtherThroughTheDevnet) {
    const std::string alice = onboard("alice");
    const std::string bob = onboard("bob");

    // The agent registers itself; its creator is its cell.
    std::string agent_cell;
    ASSERT_TRUE(eventually(
        [&] {
            const ToolResult agents = tool("alice", {"agents"});
            const Json list = Json::parse(agents.out, nullptr, false);
            if (!list.is_array() || list.empty()) return false;
            agent_cell = list[0]["creator"].get<std::string>();
            return Json::parse(list[0]["config"].get<std::string>())["agent_meta"]["agent_id"] == "demo-agent";
        },
        15s))
        << read_file(dir / "agent.err");

    // A transaction to the agent comes back sealed for alice and opened by her tool. The
    // agent may still be connecting its sync: it answers once it is there.
    ToolResult echoed;
    ASSERT_TRUE(eventually(
        [&] {
            echoed = tool("alice", {"tx", agent_cell}, R"({"type": "echo", "text": "hi"})");
            return Json::parse(echoed.out, nullptr, false).contains("echo");
        },
        10s))
        << echoed.out << echoed.err;
    EXPECT_EQ(Json::parse(echoed.out)["echo"]["text"], "hi");
    EXPECT_EQ(tool("alice", {"tx", agent_cell}, R"({"type": "note_set", "key": "k", "value": "v"})").status, 0);
    EXPECT_EQ(Json::parse(tool("alice", {"tx", agent_cell}, R"({"type": "note_get", "key": "k"})").out)["value"], "v");
    EXPECT_TRUE(Json::parse(tool("bob", {"tx", agent_cell}, R"({"type": "note_get", "key": "k"})").out)["value"].is_null());
    const Json index = Json::parse(tool("bob", {"tx", agent_cell}, R"({"type": "get_index"})").out);
    EXPECT_NE(index["html"].get<std::string>().find("<!DOCTYPE html>"), std::string::npos);
    EXPECT_EQ(index["html"].get<std::string>().find("<script"), std::string::npos);

    // Bob listens; alice's stream reaches him.
    auto bob_env = trust;
    bob_env["HOME"] = (dir.path() / "bob").string();
    const std::vector<std::string> sync_args{"--network", network, "sync"};
    {
        Background listening(tool_path(), sync_args, bob_env, dir / "bob-sync-1.out", dir / "bob-sync-1.err");
        const ToolResult streamed = tool("alice", {"stream", bob}, R"({"cell_message": {"message": "live hello"}})");
        EXPECT_EQ(streamed.status, 0) << streamed.err;
        EXPECT_TRUE(eventually([&] { return listening.output().find("live hello") != std::string::npos; }, 10s))
            << read_file(dir / "bob-sync-1.err");
        EXPECT_EQ(listening.stop(), 0);
    }

    // Bob is gone; alice's next stream waits for him and arrives when he connects.
    EXPECT_EQ(tool("alice", {"stream", bob}, R"({"cell_message": {"message": "while away"}})").status, 0);
    Background again(tool_path(), sync_args, bob_env, dir / "bob-sync-2.out", dir / "bob-sync-2.err");
    EXPECT_TRUE(eventually([&] { return again.output().find("while away") != std::string::npos; }, 10s))
        << read_file(dir / "bob-sync-2.err");
    const Json line = Json::parse(again.output().substr(0, again.output().find('\n')));
    EXPECT_EQ(line["from"], alice);
    EXPECT_EQ(line["data"]["cell_message"]["message"], "while away");
}

}  // namespace
}  // namespace veltrane::testing
