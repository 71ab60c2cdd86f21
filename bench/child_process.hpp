#pragma once
// The benchmark's own program started again as a child (its `--child=...` side) so that a
// measurement starts from a fresh process: its standard output comes back line by line through
// a pipe, the moment each line arrives being part of what is measured; its standard error goes
// to a file or stays ours; a pipe to its standard input when asked for.

#include "tests/support/app_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::bench {

struct ChildOptions {
    std::vector<std::string> args{};           // after the program's own path
    std::map<std::string, std::string> env{};  // added to or replacing this process's environment
    std::filesystem::path err{};               // where its standard error goes; ours when empty
    bool input = false;                        // whether send() is used
};

class ChildProcess {
public:
    explicit ChildProcess(const ChildOptions& options) {
        int out[2] = {-1, -1};
        int in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (options.input && ::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (options.input) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        if (!options.err.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<std::string> args{self};
        args.insert(args.end(), options.args.begin(), options.args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = brisklore::testing::environment_with(options.env);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        _started = std::chrono::steady_clock::now();
        const int spawned = ::posix_spawn(&_pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (options.input) {
            ::close(in[0]);
            _input = in[1];
        }
        if (spawned != 0) {
            _pid = -1;
            ::close(out[0]);
            if (_input >= 0) ::close(_input);
            throw std::runtime_error("cannot start the child");
        }
        _output = ::fdopen(out[0], "r");
    }
    ~ChildProcess() {
        end();
        if (_output != nullptr) std::fclose(_output);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::chrono::steady_clock::time_point started() const { return _started; }

    // The next line of its standard output, without the newline; nothing once the output has
    // closed. One reader at a time.
    std::optional<std::string> read_line() {
        std::string line;
        for (int c = 0; (c = std::fgetc(_output)) != EOF;) {
            if (c == '\n') return line;
            line += static_cast<char>(c);
        }
        if (line.empty()) return std::nullopt;
        return line;
    }

    void send(const std::string& command) {
        const std::string line = command + "\n";
        if (_input < 0 || ::write(_input, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("the child does not listen");
        }
    }

    // Closes its input and waits a while for it to end, then ends it; its output closes.
    void end() {
        if (_input >= 0) ::close(_input);
        _input = -1;
        if (_pid > 0 && !wait_for_end(std::chrono::seconds(10))) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
            _pid = -1;
        }
    }

    // Whether it ended within `limit`; its exit status is not kept.
    bool wait_for_end(std::chrono::steady_clock::duration limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (_pid < 0 || ::waitpid(_pid, nullptr, WNOHANG) == _pid) {
                _pid = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    pid_t _pid = -1;
    int _input = -1;
    FILE* _output = nullptr;
    std::chrono::steady_clock::time_point _started;
};

}  // namespace veltrane::bench
