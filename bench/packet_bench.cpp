// Packet costs: acceptance, split, reassembly of 1000 shuffled packets, and the packet JSON
// writer and reader. Each is printed as a ratio against a baseline measured in the same run:
// one SHA3-256 of a packet seed's input, a naive std::to_chars JSON writer, and simdjson's DOM
// parse of the same text without our strict reading.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "data/json_writer.h"
#include "data/labels.h"
#include "data/scrambled_message.h"
#include "data/sha3.h"

namespace {

using namespace quorl::data;

// Each message splits into four packets, so 250 messages give the 1000 packets that
// BM_Reassemble1000 works on and by which main divides its time.
constexpr int kMessages = 250;

// A message whose proof of work is any value: difficulty 0 accepts every chain link, so setup
// needs no search.
Message bench_message(int index) {
    // The link's first byte is index * 131 mod 256. As 131 is odd, that byte differs for every
    // index from 0 to 255, so the 250 messages get distinct links; message 256 would repeat the
    // link of message 0.
    Message m = Message::new_public("benchmark message " + std::to_string(index));
    Bytes32 link{};
    for (std::size_t i = 0; i < 32; ++i) link[i] = static_cast<std::uint8_t>(index * 131 + i * 17);
    m.proof_of_work = link;
    return m;
}

// The packets are built once, on the first call, and shared by reference afterwards.
// BM_Reassemble1000 calls this before its loop, so splitting and shuffling stay out of the
// measured time.
const std::vector<ScrambledMessage>& shuffled_packets() {
    static const std::vector<ScrambledMessage> packets = [] {
        std::vector<ScrambledMessage> out;
        for (int i = 0; i < kMessages; ++i) {
            for (const auto& p : split_message(bench_message(i))) out.push_back(p);
        }
        // The constant seed gives the same shuffle in each run of one build, so timings can be
        // compared. Shuffling mixes the packets of different messages, so reassembly cannot count
        // on finding a message's four packets side by side.
        std::mt19937 rng(42);
        std::shuffle(out.begin(), out.end(), rng);
        return out;
    }();
    return packets;
}

// Returns the last of the four packets of message 1. The receive time is optional and has to be
// set here: the naive JSON writer dereferences it without a check, and its text must equal that of
// to_json.
ScrambledMessage sample_packet() {
    ScrambledMessage p = split_message(bench_message(1))[3];
    p.received_at = 1765000000;
    return p;
}

void BM_Sha3SeedBaseline(benchmark::State& state) {
    const ScrambledMessage p = sample_packet();
    // The hash takes its input as byte ranges, so the single sequence byte is wrapped in an array
    // of one.
    const std::uint8_t sequence[1] = {p.sequence};
    for (auto _ : state) {
        benchmark::DoNotOptimize(sha3_256({label_bytes(kPacketSeedLabel), p.chain_link, sequence}));
    }
}

void BM_ValidatePacket(benchmark::State& state) {
    const ScrambledMessage p = sample_packet();
    // The minimum difficulty comes from the registration, which runs this once with 0 and once
    // with 1.
    const auto min_bits = static_cast<std::uint8_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(validate_packet(p, min_bits));
}

void BM_SplitMessage(benchmark::State& state) {
    const Message m = bench_message(7);
    for (auto _ : state) benchmark::DoNotOptimize(split_message(m));
}

void BM_Reassemble1000(benchmark::State& state) {
    const auto& packets = shuffled_packets();
    for (auto _ : state) {
        auto messages = reassemble_messages(packets);
        // A wrong message count marks the run as failed, and the reporter then leaves it out of
        // the ratios instead of quoting a time for incomplete work.
        if (messages.size() != kMessages) state.SkipWithError("lost messages");
        benchmark::DoNotOptimize(messages);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(packets.size()));
}

// The straightforward writer our lookup-table writer replaces.
void naive_append_bytes(std::string& out, ByteView bytes) {
    out.push_back('[');
    // A byte has at most three decimal digits, as in 255, so the conversion cannot run out of
    // room. No terminator is written; the returned end pointer gives the length.
    char buffer[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The comma goes before each element but the first, so 1, 2, 3 becomes [1,2,3] and an
        // empty range becomes [].
        if (i) out.push_back(',');
        auto end = std::to_chars(buffer, buffer + sizeof buffer, bytes[i]).ptr;
        out.append(buffer, end);
    }
    out.push_back(']');
}

void BM_PacketJsonEncodeNaiveBaseline(benchmark::State& state) {
    const ScrambledMessage p = sample_packet();
    // Kept outside the loop so that clear() can leave the capacity in place. After the first pass
    // the loop measures formatting rather than allocation, here and in BM_PacketJsonEncode alike.
    std::string out;
    for (auto _ : state) {
        out.clear();
        out.append("{\"sequence\":");
        out.append(std::to_string(p.sequence));
        out.append(",\"packet_seed\":");
        naive_append_bytes(out, p.packet_seed);
        out.append(",\"chain_link\":");
        naive_append_bytes(out, p.chain_link);
        out.append(",\"data\":");
        naive_append_bytes(out, p.data);
        out.append(",\"received_at\":");
        out.append(std::to_string(*p.received_at));
        out.push_back('}');
        benchmark::DoNotOptimize(out.data());
    }
    // Checked once, after timing. The ratio means something only if both writers produce the same
    // text, so a change in the field order or format of to_json must be repeated in the appends
    // above.
    if (out != to_json(p)) state.SkipWithError("baseline writes different text");
}

void BM_PacketJsonEncode(benchmark::State& state) {
    const ScrambledMessage p = sample_packet();
    std::string out;
    for (auto _ : state) {
        out.clear();
        append_json(out, p);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_PacketJsonParseOnlyBaseline(benchmark::State& state) {
    const std::string json = to_json(sample_packet());
    // Reusing one parser lets simdjson keep its buffers between documents. Only the error code is
    // read from the result, so no field is looked up or converted.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        auto doc = parser.parse(json);
        benchmark::DoNotOptimize(doc.error());
    }
}

void BM_PacketJsonDecode(benchmark::State& state) {
    const std::string json = to_json(sample_packet());
    for (auto _ : state) {
        auto packet = packet_from_json(json);
        if (!packet) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(packet);
    }
}

BENCHMARK(BM_Sha3SeedBaseline);
// The argument becomes part of the name, giving BM_ValidatePacket/0 and BM_ValidatePacket/1, the
// keys main uses to look up the results.
BENCHMARK(BM_ValidatePacket)->Arg(0)->Arg(1);
BENCHMARK(BM_SplitMessage);
BENCHMARK(BM_Reassemble1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacketJsonEncodeNaiveBaseline);
BENCHMARK(BM_PacketJsonEncode);
BENCHMARK(BM_PacketJsonParseOnlyBaseline);
BENCHMARK(BM_PacketJsonDecode);

// Keeps every run's CPU time in nanoseconds so that the ratios can be printed at the end. CPU
// time, because wall time on a shared build machine mostly measures the other processes.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // With repetitions the library also reports aggregates such as mean and median. Those
            // and failed runs are skipped, so the map holds measured times only.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            // The adjusted time is per iteration in the benchmark's own unit, so it is converted
            // back. For 5 microseconds the multiplier is 1e6, and 5 * 1e9 / 1e6 gives 5000 ns.
            const double ns = run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            nanoseconds[run.benchmark_name()] = ns;
        }
    }
    std::map<std::string, double> nanoseconds;
};

// Prints nothing if either name has no result, as when a filter left it out or the run failed.
// Only the measured time is divided by per, not the baseline: 2,000,000 ns with per 1000 is 2000
// ns a packet, and against a 500 ns baseline the ratio is 4.00.
void print_ratio(const RatioReporter& r, const std::string& name, const std::string& baseline, double per = 1) {
    auto it = r.nanoseconds.find(name);
    auto base = r.nanoseconds.find(baseline);
    if (it == r.nanoseconds.end() || base == r.nanoseconds.end()) return;
    std::printf("%-32s %10.1f ns%s = %6.2f x %s\n", name.c_str(), it->second / per, per > 1 ? "/packet" : "",
                it->second / per / base->second, baseline.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Initialize removes the flags it knows from argv, so whatever is left after it is an unknown
    // argument and ends the program with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nCPU time, as ratios against baselines of the same run:\n");
    print_ratio(reporter, "BM_ValidatePacket/0", "BM_Sha3SeedBaseline");
    print_ratio(reporter, "BM_ValidatePacket/1", "BM_Sha3SeedBaseline");
    // This is the cost of splitting a whole message, not of one packet, against a single hash.
    print_ratio(reporter, "BM_SplitMessage", "BM_Sha3SeedBaseline");
    print_ratio(reporter, "BM_Reassemble1000", "BM_Sha3SeedBaseline", 4 * kMessages);
    print_ratio(reporter, "BM_PacketJsonEncode", "BM_PacketJsonEncodeNaiveBaseline");
    print_ratio(reporter, "BM_PacketJsonDecode", "BM_PacketJsonParseOnlyBaseline");
    benchmark::Shutdown();
    return 0;
}
