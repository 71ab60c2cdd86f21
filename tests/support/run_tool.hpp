/*
 * Forks a child that applies the extra environment, points its standard streams at files in a
 * fresh temporary folder and executes the tool; the parent waits, reads both output files back and
 * deletes the folder. With files instead of pipes the parent never has to drain output while the
 * tool runs.
 */
#pragma once
// Runs the built veltrane tool with arguments, standard input and extra environment, and
// collects its exit status and both output streams.

#include "tests/support/test_paths.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrane::testing {

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string tool_path() { return (binary_dir() / "tools/veltrane").string(); }

inline ToolResult run_tool(const std::vector<std::string>& args, const std::string& input = "",
                           const std::map<std::string, std::string>& env = {}) {
    char dir_template[] = "/tmp/veltrane-tool-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
    const std::string dir = dir_template;
    {
        std::ofstream(dir + "/in") << input;
    }
    const pid_t pid = ::fork();
    // Runs only in the child: setenv and freopen change the child's own environment and streams,
    // which execv then passes on to the tool.
    if (pid == 0) {
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::freopen((dir + "/in").c_str(), "r", stdin);
        std::freopen((dir + "/out").c_str(), "w", stdout);
        std::freopen((dir + "/err").c_str(), "w", stderr);
        std::vector<char*> argv;
        std::string path = tool_path();
        argv.push_back(path.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    const auto slurp = [&](const char* name) {
        std::ifstream in(dir + name);
        std::ostringstream buf;
        buf << in.rdbuf();
        return buf.str();
    };
    // A tool ended by a signal reports -1; one that could not be executed reports 127 from the
    // child's _exit.
    ToolResult r{WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, slurp("/out"), slurp("/err")};
    for (const char* f : {"/in", "/out", "/err"}) ::unlink((dir + f).c_str());
    ::rmdir(dir.c_str());
    return r;
}

}  // namespace veltrane::testing
