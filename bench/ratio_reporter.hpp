#pragma once
// Runs the registered benchmarks and, after the usual table, prints for every benchmark named
// "<case>/raw" the ratio of each "<case>/<other>" to it: how far we are from the raw limit.
// Both wall-clock and CPU-time ratios are shown: on a loaded machine the CPU ratio is the
// steadier one for pure computation, the wall-clock one is what counts for network round trips.
//
//     int main(int argc, char** argv) { return veltrane::bench::run_with_ratios(argc, argv); }

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace veltrane::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = run.benchmark_name();
            const auto slash = name.rfind('/');
            if (slash == std::string::npos) continue;
            _times[name.substr(0, slash)][name.substr(slash + 1)] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-48s %12s %12s\n", "case (against <case>/raw)", "real ratio", "cpu ratio");
        for (const auto& [name, variants] : _times) {
            const auto raw = variants.find("raw");
            if (raw == variants.end() || raw->second.real <= 0 || raw->second.cpu <= 0) continue;
            for (const auto& [variant, t] : variants) {
                if (variant == "raw") continue;
                std::printf("%-48s %11.3fx %11.3fx\n", (name + "/" + variant).c_str(), t.real / raw->second.real,
                            t.cpu / raw->second.cpu);
            }
        }
    }

private:
    struct Times {
        double real = 0;
        double cpu = 0;
    };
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
