/*
 * Checks the ratio table that RatioReporter prints after a Google Benchmark run, where each
 * <case>/ours run is set against its <case>/raw limit. One test runs pairs with varied run
 * settings once; the other drives run_rounds on a host whose speed changes. Each test clears the
 * global benchmark registry before and after.
 */
#include "bench/ratio_reporter.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

namespace veltrane::bench {
namespace {

// DoNotOptimize keeps the counter's increment from being dropped as work with no effect.
void spin(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(++n);
}

// The ratio table's line for a case, or "" when it has none.
std::string ratio_line(const std::string& table, const std::string& name) {
    // Searching from the header skips the console rows above it, which carry the same names;
    // without the header, find gives npos and substr throws std::out_of_range.
    std::istringstream lines(table.substr(table.find("case (against <case>/raw)")));
    for (std::string line; std::getline(lines, line);) {
        // The trailing space stops a name from matching a longer name it prefixes.
        if (line.starts_with(name + " ")) return line;
    }
    return {};
}

TEST(RatioReporterTest, EveryCaseIsPairedWithItsRawLimitWhateverTheRunSettings) {
    benchmark::ClearRegisteredBenchmarks();
    benchmark::RegisterBenchmark("plain/raw", spin);
    benchmark::RegisterBenchmark("plain/ours", spin);
    benchmark::RegisterBenchmark("timed/raw", spin)->MinTime(0.01);
    benchmark::RegisterBenchmark("timed/ours", spin)->MinTime(0.01);
    benchmark::RegisterBenchmark("counted/raw", spin)->Iterations(3)->UseRealTime();
    benchmark::RegisterBenchmark("counted/ours", spin)->Iterations(3)->UseRealTime();
    // The library names these runs sized/raw/8 and sized/ours/8, and the table must list them as
    // sized/8/ours, paired with the raw run of the same argument.
    benchmark::RegisterBenchmark("sized/raw", spin)->Arg(8)->Arg(64)->Iterations(3);
    benchmark::RegisterBenchmark("sized/ours", spin)->Arg(8)->Arg(64)->Iterations(3);
    benchmark::RegisterBenchmark("lonely/ours", spin)->Iterations(3);

    std::ostringstream out, err;
    RatioReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&err);
    benchmark::RunSpecifiedBenchmarks(&reporter, "all");
    benchmark::ClearRegisteredBenchmarks();
    const std::string table = out.str();
    // Two ratios with three decimals, then the round count, which one RunSpecifiedBenchmarks pass
    // leaves at 1.
    const std::regex ratios(R"(\d+\.\d{3}x +\d+\.\d{3}x +1$)");

    for (const std::string name : {"plain/ours", "timed/ours", "counted/ours", "sized/8/ours", "sized/64/ours"}) {
        EXPECT_TRUE(std::regex_search(ratio_line(table, name), ratios)) << name << " has no ratios in\n" << table;
    }
    EXPECT_NE(ratio_line(table, "lonely/ours").find("no raw"), std::string::npos) << table;
    EXPECT_EQ(ratio_line(table, "sized/raw/8"), "") << "a case's arguments were taken for its variant\n" << table;
}

// A host whose speed changes once: everything run first is twice as slow as what follows, as
// when a neighbour's build ends between the raw limit and our variant.
int drifting_calls = 0;
void drifting(benchmark::State& state) {
    // Only the first call reports 2 ms per iteration; under manual time these reported times are
    // what gets measured.
    const double seconds = ++drifting_calls == 1 ? 2e-3 : 1e-3;
    for (auto _ : state) state.SetIterationTime(seconds);
}

TEST(RatioReporterTest, RoundsAlternateTheRawLimitAndOursSoThatADriftingHostCancelsOut) {
    benchmark::ClearRegisteredBenchmarks();
    // The counter is global, so it is reset to make the first-call check refer to this test.
    drifting_calls = 0;
    benchmark::RegisterBenchmark("drift/raw", drifting)->Iterations(4)->UseManualTime();
    benchmark::RegisterBenchmark("drift/ours", drifting)->Iterations(4)->UseManualTime();
    benchmark::RegisterBenchmark("lonely/ours", spin)->Iterations(3);

    std::ostringstream out, err;
    RatioReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&err);
    reporter.run_rounds(5);
    benchmark::ClearRegisteredBenchmarks();
    const std::string table = out.str();

    // One pass alone would say 0.500x: the raw limit ran while the host was slow.
    EXPECT_EQ(drifting_calls, 10) << "each round runs the raw limit and ours once\n" << table;
    // Round ratios are 0.50 for the first round, where raw took 2 ms against 1 ms, then 1.00 four
    // times; 1.000x is their middle value, not their mean of 0.90.
    EXPECT_TRUE(std::regex_search(ratio_line(table, "drift/ours"), std::regex(R"(^drift/ours +1\.000x \(0\.50-1\.00\) )")))
        << table;
    EXPECT_TRUE(std::regex_search(ratio_line(table, "drift/ours"), std::regex(R"( 5$)"))) << table;
    EXPECT_NE(ratio_line(table, "lonely/ours").find("no raw"), std::string::npos) << table;
    // find equal to rfind means the header occurs exactly once.
    EXPECT_EQ(table.find("case (against <case>/raw)"), table.rfind("case (against <case>/raw)"))
        << "the ratio table is printed once, after the last round\n" << table;
}

}  // namespace
}  // namespace veltrane::bench
