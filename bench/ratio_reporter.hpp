#pragma once
// Runs the registered benchmarks and, after the usual table, prints for every benchmark named
// "<case>/raw" the ratio of each "<case>/<other>" to it: how far we are from the raw limit.
// Both wall-clock and CPU-time ratios are shown: on a loaded machine the CPU ratio is the
// steadier one for pure computation, the wall-clock one is what counts for network round trips.
// A benchmark named "<case>/<variant>" with arguments counts as the case "<case>/<arguments>";
// the run's settings that Google Benchmark appends to the name ("min_time:4.000",
// "iterations:5", "manual_time", ...) play no part in the pairing, and a case without a raw
// limit to compare with says so instead of vanishing from the table.
//
// The host's speed drifts within seconds on a shared machine, so a raw limit measured a minute
// before ours says little. run_with_ratios therefore runs every paired case in rounds: after
// the first pass over all benchmarks, each further round runs the raw limit and our variants
// of one case back to back, the raw first in one round and last in the next. Each round gives
// its own ratio; the table shows their median and their range.
//
//     int main(int argc, char** argv) { return veltrane::bench::run_with_ratios(argc, argv); }
//
// "--ratio_rounds=N" (default 5) sets the number of rounds; 1 is the plain single pass.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    // The machine's context is printed once, not before every round.
    bool ReportContext(const Context& context) override {
        if (_context_printed) return true;
        _context_printed = true;
        return ConsoleReporter::ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            const auto slash = name.rfind('/');
            if (slash == std::string::npos) continue;
            std::string case_name = name.substr(0, slash);
            if (!run.run_name.args.empty()) case_name += "/" + run.run_name.args;
            Variant& variant = _cases[case_name][name.substr(slash + 1)];
            variant.full_name = run.benchmark_name();
            variant.rounds[_round] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        }
    }

    // A plain RunSpecifiedBenchmarks prints the table at its end; run_with_ratios prints it
    // once, after the last round.
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (!_in_rounds) print_ratios();
    }

    // Runs the benchmarks: one pass over all of them, then rounds - 1 further rounds of the
    // paired cases, each case's raw limit and variants back to back.
    void run_rounds(int rounds) {
        _in_rounds = true;
        _round = 0;
        benchmark::RunSpecifiedBenchmarks(this);
        for (_round = 1; _round < rounds; ++_round) {
            for (const auto& [case_name, variants] : _cases) {
                if (!variants.contains("raw")) continue;
                std::vector<std::string> order;
                for (const auto& [name, variant] : variants) {
                    if (name != "raw") order.push_back(variant.full_name);
                }
                const std::string raw = variants.at("raw").full_name;
                if (_round % 2 == 1) order.push_back(raw); else order.insert(order.begin(), raw);
                for (const std::string& full_name : order) {
                    benchmark::RunSpecifiedBenchmarks(this, "^" + escaped(full_name) + "$");
                }
            }
        }
        _in_rounds = false;
        print_ratios();
    }

private:
    struct Times {
        double real = 0;
        double cpu = 0;
    };
    struct Variant {
        std::string full_name;
        std::map<int, Times> rounds;
    };

    void print_ratios() {
        std::ostream& out = GetOutputStream();
        out << '\n' << line("case (against <case>/raw)", "real ratio", "cpu ratio", "rounds");
        for (const auto& [name, variants] : _cases) {
            const auto raw = variants.find("raw");
            for (const auto& [variant, times] : variants) {
                if (variant == "raw") continue;
                std::vector<double> real, cpu;
                if (raw != variants.end()) {
                    for (const auto& [round, t] : times.rounds) {
                        const auto r = raw->second.rounds.find(round);
                        if (r == raw->second.rounds.end() || r->second.real <= 0 || r->second.cpu <= 0) continue;
                        real.push_back(t.real / r->second.real);
                        cpu.push_back(t.cpu / r->second.cpu);
                    }
                }
                if (real.empty()) {
                    out << line(name + "/" + variant, "no raw", "no raw", "");
                    continue;
                }
                out << line(name + "/" + variant, summary(real), summary(cpu), std::to_string(real.size()));
            }
        }
        out.flush();
    }

    // The median, and the lowest and highest round when there are several.
    static std::string summary(std::vector<double> ratios) {
        std::sort(ratios.begin(), ratios.end());
        const std::size_t n = ratios.size();
        const double median = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
        char text[64];
        if (n == 1) {
            std::snprintf(text, sizeof text, "%.3fx", median);
        } else {
            std::snprintf(text, sizeof text, "%.3fx (%.2f-%.2f)", median, ratios.front(), ratios.back());
        }
        return text;
    }

    static std::string escaped(const std::string& name) {
        std::string out;
        for (const char c : name) {
            if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
            out += c;
        }
        return out;
    }

    static std::string line(std::string name, const std::string& real, const std::string& cpu,
                            const std::string& rounds) {
        const auto pad = [](std::string text, std::size_t width, bool left) {
            if (text.size() >= width) return text;
            return left ? text + std::string(width - text.size(), ' ') : std::string(width - text.size(), ' ') + text;
        };
        return pad(std::move(name), 48, true) + " " + pad(real, 22, false) + " " + pad(cpu, 22, false) + " " +
               pad(rounds, 6, false) + "\n";
    }

    std::map<std::string, std::map<std::string, Variant>> _cases;
    int _round = 0;
    bool _in_rounds = false;
    bool _context_printed = false;
};

// Takes "--ratio_rounds=N" out of the arguments: the number of rounds, 5 when not given.
inline int take_ratio_rounds(int& argc, char** argv) {
    constexpr std::string_view flag = "--ratio_rounds=";
    int rounds = 5;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(flag)) {
            rounds = std::max(1, std::atoi(argv[i] + flag.size()));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return rounds;
}

inline int run_with_ratios(int argc, char** argv) {
    const int rounds = take_ratio_rounds(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    reporter.run_rounds(rounds);
    benchmark::Shutdown();
    return 0;
}

}  // namespace veltrane::bench
