#pragma once
// The memory of a program and of every process below it (WebKit's web and network processes),
// as proportional set size, for the start-up benchmarks. Their children say what they measured
// as lines on standard output.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace veltrane::bench {

inline long pss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
    }
    return 0;
}

inline int parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

inline std::string command_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// PSS in KiB of this process ("ui"), of each kind of process below it, and in total.
inline std::map<std::string, long> process_memory() {
    namespace fs = std::filesystem;
    std::map<std::string, long> out{{"ui", pss_kib(::getpid())}};
    std::map<int, int> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos) parents[std::stoi(name)] = parent_of(std::stoi(name));
    }
    for (const auto& [pid, parent] : parents) {
        int up = parent;
        while (up > 1 && up != ::getpid()) up = parents.contains(up) ? parents[up] : -1;
        if (up != ::getpid()) continue;
        const std::string command = command_of(pid);
        const std::string kind = command.starts_with("WebKitWebProces") ? "web"
                                 : command.starts_with("WebKitNetworkPr") ? "network"
                                                                          : "other";
        out[kind] += pss_kib(pid);
    }
    long total = 0;
    for (const auto& [kind, kib] : out) total += kib;
    out["total"] = total;
    return out;
}

inline void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// "memory ui=… web=… network=… total=…"
inline void report_memory() {
    std::string line = "memory";
    for (const auto& [kind, kib] : process_memory()) line += " " + kind + "=" + std::to_string(kib);
    say(line);
}

inline std::map<std::string, long> parse_memory_line(const std::string& line) {
    std::map<std::string, long> kib;
    std::istringstream fields(line.substr(6));
    std::string field;
    while (fields >> field) {
        const auto eq = field.find('=');
        kib[field.substr(0, eq)] = std::stol(field.substr(eq + 1));
    }
    return kib;
}

}  // namespace veltrane::bench
