#pragma once
// The devnet and the demo agent as real processes: the devnet on 127.0.0.1 with a free port and
// its data folder in a temporary folder, the agent against it, and the veltrane tool run for
// cells with homes of their own there; every process trusts the devnet's CA through
// SSL_CERT_FILE.

#include "tests/support/app_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run_tool.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"
#include "veltrane/json_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::testing {

// A port that nothing listens on at the moment.
inline unsigned short free_port() {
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

inline bool port_answers(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

inline bool exited_cleanly(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

inline std::string devnet_program() { return (binary_dir() / "tools/devnet/veltrane-devnet").string(); }
inline std::string demo_agent_program() { return (binary_dir() / "tools/demo_agent/veltrane-demo-agent").string(); }

class DevnetProcesses {
public:
    // Starts the devnet and waits until it listens, then starts the agent.
    DevnetProcesses() {
        _devnet = start(devnet_program(), {"--listen", _network, "--data", (_dir / "devnet").string()}, "devnet-run");
        if (!eventually([&] { return port_answers(_port); }, std::chrono::seconds(10))) {
            throw std::runtime_error("the devnet did not listen; its log:\n" + _devnet->err());
        }
        _agent = start(demo_agent_program(), {"--network", _network, "--data", (_dir / "agent").string()}, "agent-run");
    }
    ~DevnetProcesses() {
        if (_agent) _agent->stop();
        if (_devnet) _devnet->stop();
    }
    DevnetProcesses(const DevnetProcesses&) = delete;
    DevnetProcesses& operator=(const DevnetProcesses&) = delete;

    const TempDir& dir() const { return _dir; }
    const std::string& network() const { return _network; }
    std::filesystem::path ca_file() const { return _dir / "devnet" / "ca.pem"; }
    // The environment that makes a process trust the devnet and no other CA.
    std::map<std::string, std::string> trust() const {
        return {{"SSL_CERT_FILE", ca_file().string()}, {"SSL_CERT_DIR", (_dir / "devnet").string()}};
    }
    std::string devnet_log() const { return _devnet->err(); }
    std::string agent_log() const { return _agent->err(); }

    // A program of ours in the background, trusting the devnet, with `env` on top; its output
    // in dir/<name>.
    std::unique_ptr<brisklore::testing::AppProcess> start(const std::string& program, const std::vector<std::string>& args,
                                                          const std::string& name,
                                                          const std::map<std::string, std::string>& env = {}) const {
        std::filesystem::create_directories(_dir / name);
        auto all = trust();
        for (const auto& [k, v] : env) all[k] = v;
        return std::make_unique<brisklore::testing::AppProcess>(program, args, all, _dir / name);
    }

    // The tool for the cell whose home is dir/<home>.
    ToolResult tool(const std::string& home, const std::vector<std::string>& args, const std::string& input = "") const {
        auto env = trust();
        env["HOME"] = (_dir / home).string();
        std::vector<std::string> all{"--network", _network};
        all.insert(all.end(), args.begin(), args.end());
        return run_tool(all, input, env);
    }

    // A community cell made and connected by the tool in dir/<home>; its host.
    std::string onboard(const std::string& home) const {
        std::filesystem::create_directories(_dir / home);
        const ToolResult made = tool(home, {"create-community"});
        if (made.status != 0) throw std::runtime_error("create-community failed: " + made.err);
        const ToolResult connected = tool(home, {"connect"}, Json::parse(made.out).get<std::string>());
        if (connected.status != 0) throw std::runtime_error("connect failed: " + connected.err);
        return Json::parse(connected.out).get<std::string>();
    }

    // The agent's record in the network's list, as the cell of dir/<home> sees it, once the
    // agent has registered.
    Json registered_agent(const std::string& home, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
        Json agent;
        const bool listed = eventually(
            [&] {
                const Json list = Json::parse(tool(home, {"agents"}).out, nullptr, false);
                if (!list.is_array() || list.empty() || !list[0].contains("creator")) return false;
                agent = list[0];
                return true;
            },
            limit);
        if (!listed) throw std::runtime_error("the agent did not register; its log:\n" + agent_log());
        return agent;
    }

    // The agent's echo to the cell of dir/<home>, once the agent listens (it may still be
    // connecting its sync when it has registered).
    Json echo_from_agent(const std::string& home, const std::string& agent_cell, const std::string& text,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        Json answer;
        const bool answered = eventually(
            [&] {
                const ToolResult echoed = tool(home, {"tx", agent_cell}, to_json_text(Json{{"type", "echo"}, {"text", text}}));
                answer = Json::parse(echoed.out, nullptr, false);
                return answer.contains("echo");
            },
            limit);
        if (!answered) throw std::runtime_error("the agent did not answer; its log:\n" + agent_log());
        return answer;
    }

private:
    TempDir _dir;
    unsigned short _port = free_port();
    std::string _network = "127.0.0.1:" + std::to_string(_port);
    std::unique_ptr<brisklore::testing::AppProcess> _devnet;
    std::unique_ptr<brisklore::testing::AppProcess> _agent;
};

}  // namespace veltrane::testing
