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
//     int main(int argc, char** argv) { return veltrane::bench::run_with_ratios(argc, argv); }

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            const auto slash = name.rfind('/');
            if (slash == std::string::npos) continue;
            std::string case_name = name.substr(0, slash);
            if (!run.run_name.args.empty()) case_name += "/" + run.run_name.args;
            _times[case_name][name.substr(slash + 1)] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        out << '\n' << line("case (against <case>/raw)", "real ratio", "cpu ratio");
        for (const auto& [name, variants] : _times) {
            const auto raw = variants.find("raw");
            const bool comparable = raw != variants.end() && raw->second.real > 0 && raw->second.cpu > 0;
            for (const auto& [variant, t] : variants) {
                if (variant == "raw") continue;
                if (!comparable) {
                    out << line(name + "/" + variant, "no raw", "no raw");
                    continue;
                }
                out << line(name + "/" + variant, ratio(t.real / raw->second.real), ratio(t.cpu / raw->second.cpu));
            }
        }
        out.flush();
    }

private:
    struct Times {
        double real = 0;
        double cpu = 0;
    };

    static std::string ratio(double r) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3fx", r);
        return text;
    }

    static std::string line(std::string name, const std::string& real, const std::string& cpu) {
        const auto pad = [](std::string text, std::size_t width, bool left) {
            if (text.size() >= width) return text;
            return left ? text + std::string(width - text.size(), ' ') : std::string(width - text.size(), ' ') + text;
        };
        return pad(std::move(name), 48, true) + " " + pad(real, 12, false) + " " + pad(cpu, 12, false) + "\n";
    }

    std::map<std::string, std::map<std::string, Times>> _times;
};

inline int run_with_ratios(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace veltrane::bench
