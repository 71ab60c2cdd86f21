#pragma once
// A program of ours run as a child process with its own environment, its standard output and
// error going to files that a test reads while it runs, and a pipe to its standard input.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brisklore::testing {

// This process's environment with `extra` added or replacing, as "NAME=value" texts for a child.
inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) merged[k] = v;
    std::vector<std::string> text;
    for (const auto& [k, v] : merged) text.push_back(k + "=" + v);
    return text;
}

class AppProcess {
public:
    // `env` adds to or replaces the test's own environment; `output_dir` receives out.txt and err.txt.
    AppProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::filesystem::path& output_dir)
        : _out_path(output_dir / "out.txt"), _err_path(output_dir / "err.txt") {
        std::vector<std::string> env_text = environment_with(env);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, _out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, _err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int spawned = ::posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        _input = input[1];
        if (spawned != 0) {
            ::close(_input);
            throw std::runtime_error("cannot run " + program);
        }
    }
    ~AppProcess() {
        if (_input >= 0) ::close(_input);
        if (!_status) {
            ::kill(_pid, SIGKILL);
            wait(std::chrono::seconds(30));
        }
    }
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return _pid; }
    void send_line(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(_input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("cannot write to the program");
        }
    }
    void signal(int number) { ::kill(_pid, number); }

    std::string out() const { return slurp(_out_path); }
    std::string err() const { return slurp(_err_path); }

    // Waits until `test` holds for the output so far; whether it did within `limit`.
    bool wait_for_output(const std::function<bool(const std::string& out, const std::string& err)>& test,
                         std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (test(out(), err())) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Asks the program to end (SIGTERM) and waits for it, SIGKILL after `limit`; the wait status.
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        if (!_status) {
            signal(SIGTERM);
            if (!wait(limit)) {
                ::kill(_pid, SIGKILL);
                wait(std::chrono::seconds(30));
            }
        }
        return _status.value_or(-1);
    }

    // The wait status once the program has ended within `limit`, else nothing.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        if (_status) return _status;
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(_pid, &status, WNOHANG);
            if (done == _pid) {
                _status = status;
                return _status;
            }
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    static std::string slurp(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path _out_path;
    std::filesystem::path _err_path;
    pid_t _pid = -1;
    int _input = -1;
    std::optional<int> _status;
};

}  // namespace brisklore::testing
