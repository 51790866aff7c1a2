// Proof-of-work speed: OpenSSL's one-shot SHA3-256 over the 41-byte candidate is the baseline;
// every kernel this CPU runs and the full multi-core search are quoted as ratios to it, measured
// in the same run. Ends with the mean wall time of twenty 20-bit searches.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "data/labels.h"
#include "data/pow_kernel.h"
#include "data/proof_of_work.h"
#include "data/sha3.h"

namespace {

using namespace quorl::data;

// These names serve both to register the benchmarks in main and to find their results in
// print_summary, so the two places must keep using the same constants.
constexpr const char* kBaseline = "evp_sha3_256";
constexpr const char* kFullSearch = "full_search";
constexpr const char* kTwentyBit = "find_proof_of_work_20_bits";
// Each kernel call covers 16384 candidates, which spreads the cost of the call itself over many
// hashes.
constexpr std::uint64_t kKernelBatch = 1 << 14;

// A fixed prefix of 1, 2, 3 and so on gives the baseline, the kernels and the full search the same
// starting input.
pow::Prefix bench_prefix() {
    pow::Prefix prefix;
    for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::uint8_t>(i + 1);
    return prefix;
}

void evp_baseline(benchmark::State& state) {
    Bytes32 value{};
    const pow::Prefix prefix = bench_prefix();
    std::copy(prefix.begin(), prefix.end(), value.begin());
    // The counter fills bytes 24 to 31 of the value, behind the prefix, lowest byte first: counter
    // 258 puts 2 in byte 24 and 1 in byte 25.
    std::uint64_t counter = 0;
    for (auto _ : state) {
        // Only the counter changes, in place, as in the search.
        for (int i = 0; i < 8; ++i) value[24 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        ++counter;
        Bytes32 hash = sha3_256({label_bytes(kProofOfWorkLabel), value});
        benchmark::DoNotOptimize(hash);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void kernel_rate(benchmark::State& state, const pow::Kernel* kernel) {
    const pow::Prefix prefix = bench_prefix();
    std::uint64_t start = 0;
    for (auto _ : state) {
        // 255 bits never hits, so every batch is hashed in full.
        auto hit = kernel->search(prefix, start, kKernelBatch, 255);
        benchmark::DoNotOptimize(hit);
        // Moves on to counters not yet tried, so the batches start at 0, 16384, 32768 and so on.
        start += kKernelBatch;
    }
    // One iteration hashes a whole batch while the baseline's hashes one candidate. Counting
    // candidates instead of iterations makes the two rates comparable.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKernelBatch));
}

// Measures the search by letting it run for about two seconds an iteration. No hash can be
// expected to reach 255 bits, so it is the progress callback that ends the search, by setting the
// cancel flag.
void full_search_rate(benchmark::State& state) {
    std::uint64_t attempts = 0;
    const std::clock_t cpu_begin = std::clock();
    for (auto _ : state) {
        // The flag must be new for each iteration; one still set from the iteration before would
        // cancel the next search at once.
        std::atomic<bool> cancel{false};
        const auto begin = std::chrono::steady_clock::now();
        std::uint64_t last = 0;
        auto found = search_proof_of_work(
            bench_prefix(), 0, 255, &cancel,
            [&](const PowProgress& p) {
                // The callback receives a running total, so the latest value replaces the previous
                // one and is added to attempts once, after the search has returned.
                last = p.attempts;
                if (std::chrono::steady_clock::now() - begin >= std::chrono::seconds(2)) {
                    cancel = true;
                }
            },
            PowSearchOptions{});
        benchmark::DoNotOptimize(found);
        attempts += last;
    }
    // On a shared machine the wall-clock rate also shows how much CPU the search was given;
    // attempts per CPU-second of the whole process shows what the workers made of it.
    const double cpu_seconds = static_cast<double>(std::clock() - cpu_begin) / CLOCKS_PER_SEC;
    // Together with UseRealTime at the registration, this yields attempts per second of wall time,
    // added up over all iterations.
    state.SetItemsProcessed(static_cast<std::int64_t>(attempts));
    state.counters["threads"] = std::thread::hardware_concurrency();
    // A plain counter, not a rate, because the division is already done: 100 million attempts in
    // 20 CPU-seconds are reported as 5 million. If the clock shows no progress, the value is 0 and
    // the summary omits the line.
    state.counters["per_cpu_second"] = cpu_seconds > 0 ? attempts / cpu_seconds : 0;
}

// Sets no item count, so its rate stays 0; the summary uses only its mean wall time.
void twenty_bit_search(benchmark::State& state) {
    for (auto _ : state) {
        auto found = find_proof_of_work(20);
        benchmark::DoNotOptimize(found);
    }
}

// Keeps each benchmark's rate and wall time for the closing summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // A rate left at 0 means that the benchmark did not report that counter.
    struct Figures {
        double per_second = 0;
        double seconds_per_iteration = 0;
        double per_cpu_second = 0;
    };

    // The default options include colour codes, which would clutter a file or pipe, so they are
    // used only when standard output is a terminal.
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Skips aggregates of repeated runs, and runs without iterations, which would make the
            // division below divide by zero.
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            Figures f;
            if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
                f.per_second = it->second.value;
            }
            if (auto it = run.counters.find("per_cpu_second"); it != run.counters.end()) {
                f.per_cpu_second = it->second.value;
            }
            // The accumulated time covers all iterations, in seconds: twenty searches taking 3 s
            // together give 0.15, printed later as 150.0 ms.
            f.seconds_per_iteration =
                run.real_accumulated_time / static_cast<double>(run.iterations);
            // The bare function name lacks suffixes such as /iterations:2 and /real_time, so it
            // equals the name given at registration. The full benchmark name would not match the
            // constants.
            const std::string& name = run.run_name.function_name;
            // This test has to come before the assignment below, which creates the entry; the
            // other way round, no name would ever be added to the order. A repeated run replaces
            // the figures but keeps its place.
            if (!figures_.count(name)) order_.push_back(name);
            figures_[name] = f;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_summary() const {
        // Every ratio needs the baseline, so if a filter left it out, the whole summary is
        // dropped, the 20-bit time included.
        auto baseline = figures_.find(kBaseline);
        if (baseline == figures_.end() || baseline->second.per_second <= 0) return;
        const double base = baseline->second.per_second;
        std::printf("\nProof-of-work attempts per second (ratio to the OpenSSL baseline)\n");
        std::printf("  %-34s %8.2f M/s   1.00x\n", "OpenSSL EVP SHA3-256, 1 thread",
                    base / 1e6);
        for (const std::string& name : order_) {
            const Figures& f = figures_.at(name);
            // The baseline already has its line and the 20-bit search gets one in milliseconds at
            // the end, so neither belongs among the rates.
            if (name == kBaseline || name == kTwentyBit || f.per_second <= 0) continue;
            std::string label = name == kFullSearch
                                    ? "full search, " +
                                          std::to_string(std::thread::hardware_concurrency()) +
                                          " threads"
                                    : name + ", 1 thread";
            // With a baseline of 2 million a second, a kernel doing 10 million prints 10.00 M/s
            // and 5.00x.
            std::printf("  %-34s %8.2f M/s %6.2fx\n", label.c_str(), f.per_second / 1e6,
                        f.per_second / base);
            // Only the full search sets this figure, so it alone gets a second line.
            if (f.per_cpu_second > 0) {
                std::printf("  %-34s %8.2f M/s %6.2fx\n", "  per CPU-second of the search",
                            f.per_cpu_second / 1e6, f.per_cpu_second / base);
            }
        }
        if (auto it = figures_.find(kTwentyBit); it != figures_.end()) {
            std::printf("  %-34s %8.1f ms\n", "mean wall time, 20-bit search",
                        it->second.seconds_per_iteration * 1e3);
        }
    }

private:
    // The map sorts by name, so the order of the runs is kept separately for printing.
    std::map<std::string, Figures> figures_;
    std::vector<std::string> order_;  // as run
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark(kBaseline, evp_baseline);
    // The kernels are known only at run time, since they depend on the CPU, so each is registered
    // here under its own name with its pointer as the extra argument.
    for (const pow::Kernel* kernel : pow::supported_kernels()) {
        benchmark::RegisterBenchmark(("kernel_" + std::string(kernel->name)).c_str(), kernel_rate,
                                     kernel);
    }
    // The iteration count is fixed because each iteration already lasts about two seconds by
    // design. Wall time is used because the hashing is spread over several threads, which the
    // calling thread's CPU time would not show.
    benchmark::RegisterBenchmark(kFullSearch, full_search_rate)
        ->Iterations(2)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(kTwentyBit, twenty_bit_search)
        ->Iterations(20)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must follow the run, since the figures are collected while the benchmarks report.
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
