#pragma once

// Benchmark output with ratios: keeps every run's CPU time so that a program can print, at the
// end, each measurement as a ratio of a baseline measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace quorl::bench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            nanoseconds[run.benchmark_name()] =
                run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }
    std::map<std::string, double> nanoseconds;
};

inline void print_ratio(const RatioReporter& r, const std::string& name, const std::string& baseline) {
    auto it = r.nanoseconds.find(name);
    auto base = r.nanoseconds.find(baseline);
    if (it == r.nanoseconds.end() || base == r.nanoseconds.end()) return;
    std::printf("%-36s %12.1f us = %7.2f x %s\n", name.c_str(), it->second / 1e3, it->second / base->second,
                baseline.c_str());
}

}  // namespace quorl::bench
