// Reconciliation of two stores of 1,000,000 seeds that differ by 0, 10, 1000 and 100,000 (the
// second lacks that many of the first's): bytes on the wire (reconciliation frames plus the
// fetches and packets of what is missing) against the ideal, the missing packets' bytes, and
// time against a baseline measured in the same run: encoding the whole seed list, which is what
// offering every seed would cost before a single packet moves.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "data/seed_index.h"
#include "network/sync/reconcile.h"
#include "network/wire/compact_codec.h"

namespace {

using namespace quorl;

constexpr std::size_t kStore = 1'000'000;
constexpr std::size_t kFrameBytes = 1024 * 1024;
constexpr std::size_t kFetchBytesPerSeed = 32 + 577;  // the seed asked, the packet answered

std::vector<data::Bytes32> seeds_of(std::size_t n, std::uint64_t salt) {
    std::mt19937_64 random(salt);
    std::vector<data::Bytes32> out(n);
    for (auto& seed : out) {
        for (auto& b : seed) b = static_cast<std::uint8_t>(random());
    }
    return out;
}

const std::vector<data::Bytes32>& store_seeds() {
    static const std::vector<data::Bytes32> seeds = seeds_of(kStore, 1);
    return seeds;
}

struct Exchange {
    std::size_t reconcile_bytes = 0;
    std::size_t found = 0;
    std::size_t rounds = 0;
};

// Rounds opened by b until b has found every seed it lacks; what b finds is added to it, as the
// fetches would.
Exchange reconcile(const data::SeedIndex& a, data::SeedIndex& b) {
    Exchange out;
    for (;;) {
        ++out.rounds;
        std::size_t found_now = 0;
        std::size_t left = 0;
        std::deque<std::pair<bool, std::string>> frames{{true, network::wire::encode_compact(network::reconcile_start(b))}};
        while (!frames.empty()) {
            auto [to_a, body] = std::move(frames.front());
            frames.pop_front();
            out.reconcile_bytes += body.size() + 4;
            auto decoded = network::wire::decode_compact(body);
            const auto& message = std::get<network::wire::Reconcile>(decoded.value());
            auto answer = network::reconcile_answer(to_a ? a : b, message, kFrameBytes, 2);
            left += answer.ranges_left;
            if (!to_a) {
                for (const auto& seed : answer.missing) found_now += b.insert(seed) ? 1 : 0;
            }
            for (auto& reply : answer.frames) frames.emplace_back(!to_a, network::wire::encode_compact(reply));
        }
        out.found += found_now;
        if (left == 0) break;
    }
    return out;
}

void BM_EncodeWholeSeedList(benchmark::State& state) {
    const auto& seeds = store_seeds();
    for (auto _ : state) {
        std::size_t bytes = 0;
        const std::size_t per_frame = (kFrameBytes - 6) / 32;
        for (std::size_t i = 0; i < seeds.size(); i += per_frame) {
            const std::size_t end = std::min(seeds.size(), i + per_frame);
            bytes += network::wire::encode_compact(network::wire::SeedAnnounce{
                                                       std::vector<data::Bytes32>(seeds.begin() + static_cast<std::ptrdiff_t>(i),
                                                                                  seeds.begin() + static_cast<std::ptrdiff_t>(end))})
                         .size();
        }
        benchmark::DoNotOptimize(bytes);
        state.counters["bytes"] = static_cast<double>(bytes);
    }
}
BENCHMARK(BM_EncodeWholeSeedList)->Unit(benchmark::kMillisecond);

void BM_Reconcile(benchmark::State& state) {
    const std::size_t difference = static_cast<std::size_t>(state.range(0));
    const auto& seeds = store_seeds();
    data::SeedIndex a;
    a.insert(seeds);
    Exchange last;
    for (auto _ : state) {
        state.PauseTiming();
        data::SeedIndex b;
        b.insert(std::span<const data::Bytes32>(seeds.data(), seeds.size() - difference));
        state.ResumeTiming();
        last = reconcile(a, b);
        benchmark::DoNotOptimize(last);
    }
    const double ideal = static_cast<double>(difference * 577);
    const double wire = static_cast<double>(last.reconcile_bytes + last.found * kFetchBytesPerSeed);
    state.counters["found"] = static_cast<double>(last.found);
    state.counters["rounds"] = static_cast<double>(last.rounds);
    state.counters["reconcile_bytes"] = static_cast<double>(last.reconcile_bytes);
    state.counters["wire_per_ideal"] = ideal > 0 ? wire / ideal : 0;
    std::printf("difference %zu: %zu found in %zu rounds, %zu reconciliation bytes, %.0f bytes in all, %.3f x the "
                "missing packets' %.0f bytes\n",
                difference, last.found, last.rounds, last.reconcile_bytes, wire, ideal > 0 ? wire / ideal : 0.0, ideal);
}
BENCHMARK(BM_Reconcile)->Arg(0)->Arg(10)->Arg(1000)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    quorl::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* name : {"BM_Reconcile/0/iterations:3", "BM_Reconcile/10/iterations:3",
                             "BM_Reconcile/1000/iterations:3", "BM_Reconcile/100000/iterations:3"}) {
        quorl::bench::print_ratio(reporter, name, "BM_EncodeWholeSeedList");
    }
    benchmark::Shutdown();
    return 0;
}
