// Intake throughput: packets per second that one node takes from 4 sending peers and checks,
// stores (group commit) and relays to 4 other peers over loopback TLS (minimum difficulty 0),
// beside the raw batched-insert rate (store_packets, one transaction per batch) measured on
// the same kind of database file in the same run. The ratio is what the links, the intake and
// the relay cost on top of the store. Three ways: peers that speak JSON only; Quorl peers
// (compact frames; the senders also announce-then-fetch, so relays reach them as seeds); and
// Quorl peers where every packet arrives on 8 links (7 duplicates), whose rate should stay near
// the 4-sender one: a duplicate stops at the filter of seeds the node holds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/database.h"
#include "data/scrambled_message.h"
#include "network/wire/frame.h"
#include "network/wire/frame_buffer.h"
#include "network/links/node_server.h"
#include "network/tls/tls_config.h"
#include "network/tls/tls_identity.h"
#include "network/wire/compact_codec.h"
#include "network/wire/features.h"
#include "network/wire/wire_encode.h"
#include "support/temp_dir.h"
#include "util/runtime.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quorl;
using namespace std::chrono_literals;

constexpr int kBatch = 200;            // packets each sender writes per round
constexpr int kSenders = 4;
constexpr int kReceivers = 4;
constexpr int kInsertBatch = 512;      // rows per transaction of the raw baseline

template <class T>
T await(asio::awaitable<T> operation) {
    return asio::co_spawn(runtime::io(), std::move(operation), asio::use_future).get();
}

// Distinct valid packets (difficulty 0) across the whole run.
data::ScrambledMessage next_packet() {
    static std::atomic<std::uint64_t> counter{1};
    std::uint64_t n = counter++;
    data::ScrambledMessage p;
    for (int i = 0; i < 8; ++i) p.chain_link[i] = static_cast<std::uint8_t>(n >> (8 * i));
    p.packet_seed = data::derive_packet_seed(p.chain_link, 0);
    for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<std::uint8_t>(i * 131 + n * 7);
    return p;
}

struct Runtime {
    Runtime() : guard(asio::make_work_guard(runtime::io())) {
        for (int i = 0; i < 2; ++i) threads.emplace_back([] { runtime::io().run(); });
    }
    ~Runtime() {
        guard.reset();
        runtime::io().stop();
        for (auto& t : threads) t.join();
    }
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::vector<std::thread> threads;
};

Runtime& the_runtime() {
    static Runtime r;
    return r;
}

// A TLS peer on its own thread that counts the relayed packets it receives. A JSON receiver
// announces a listening port first, as a node keeping the link does: the server relays only to
// such links. A JSON sender does not, so that each packet goes out to the receivers alone. A
// Quorl peer announces its features first, which also shows it keeps the link.
class Peer {
public:
    enum class Role { Sender, Receiver };
    Peer(std::uint16_t port, asio::ssl::context& tls, Role role, std::vector<std::string> features = {})
        : guard_(asio::make_work_guard(io_)), stream_(io_, tls) {
        stream_.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        stream_.handshake(asio::ssl::stream_base::client);
        static std::atomic<std::uint64_t> nonce{0x5eed};
        if (!features.empty()) {
            asio::write(stream_, asio::buffer(network::wire::encode_compact_frame(
                                     network::wire::local_features(nonce++, std::move(features)))));
        } else if (role == Role::Receiver) {
            asio::write(stream_, asio::buffer(network::wire::encode_frame(
                                     network::wire::Client{network::wire::AnnounceListeningPort{port}})));
        }
        asio::co_spawn(io_, count_frames(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Peer() {
        asio::post(io_, [this] {
            boost::system::error_code ec;
            stream_.lowest_layer().close(ec);
        });
        guard_.reset();
        thread_.join();
    }
    void send(std::shared_ptr<std::string> bytes) {
        asio::post(io_, asio::use_future([this, bytes] { asio::write(stream_, asio::buffer(*bytes)); })).get();
    }
    std::uint64_t frames() const { return frames_.load(); }

private:
    // Reads in chunks, as the node does, so that the peers' own reading costs little of the run.
    asio::awaitable<void> count_frames() {
        network::FrameBuffer buffer;
        for (;;) {
            network::FrameSplit split = buffer.next();
            if (auto* frame = std::get_if<network::FrameSplitFrame>(&split)) {
                if (network::wire::is_compact(frame->body)) {
                    // Packets: kind 04, then a 4-byte count.
                    if (frame->body.size() >= 6 && frame->body[1] == 4) {
                        frames_.fetch_add(network::frame_length(std::span<const std::uint8_t, 4>(
                            reinterpret_cast<const std::uint8_t*>(frame->body.data()) + 2, 4)));
                    }
                } else if (frame->body.find("\"Scrambled\"") != std::string_view::npos) {
                    frames_.fetch_add(1);
                }
                continue;
            }
            if (!std::holds_alternative<network::FrameSplitNeedMore>(split)) co_return;
            auto room = buffer.prepare(16 * 1024);
            auto [error, read] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()),
                                                                  asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            buffer.commit(read);
        }
    }
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
    std::atomic<std::uint64_t> frames_{0};
    std::thread thread_;
};

double g_store_rate = 0;
double g_json_rate = 0;
double g_intake_rate = 0;
double g_duplicate_rate = 0;

void BM_RawBatchedInsert(benchmark::State& state) {
    the_runtime();
    quorl::testing::TempDir dir;
    auto db = await(data::Database::open_instance(dir.file("store.db")));
    std::int64_t stored = 0;
    double seconds = 0;  // storing only: making the packets is not the store's work
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<data::ScrambledMessage> batch;
        for (int i = 0; i < kInsertBatch; ++i) batch.push_back(next_packet());
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        if (await(db->store_packets(std::move(batch))) != kInsertBatch) state.SkipWithError("duplicate");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stored += kInsertBatch;
    }
    g_store_rate = static_cast<double>(stored) / seconds;
    state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kIsRate);
}

// How the peers of one run speak, and on how many links each packet arrives.
struct Setup {
    bool quorl = false;
    int senders = kSenders;
    bool every_packet_on_every_sender = false;
};

double run_intake(benchmark::State& state, Setup setup) {
    the_runtime();
    ::setenv("QUORL_MIN_POW_BITS", "0", 1);
    quorl::testing::TempDir dir;
    char pattern[] = "/tmp/quorl-intake-cert-XXXXXX";
    std::string cert_dir = ::mkdtemp(pattern);
    auto identity = network::load_or_generate_identity_blocking(cert_dir);
    fs::remove_all(cert_dir);

    network::NodeSettings settings;
    settings.port = 0;
    settings.listen_address = "127.0.0.1";
    settings.database = await(data::Database::open_instance(dir.file("node.db")));
    network::NodeServer server(settings, identity);
    auto running = asio::co_spawn(runtime::io(), server.run(), asio::use_future);
    while (server.listening_port() == 0) std::this_thread::sleep_for(1ms);

    auto tls = network::client_tls_config();
    const std::vector<std::string> sender_features =
        setup.quorl ? network::wire::supported_feature_names() : std::vector<std::string>{};
    const std::vector<std::string> receiver_features =
        setup.quorl ? std::vector<std::string>{std::string(network::wire::kFeatureCompact)} : std::vector<std::string>{};
    std::vector<std::unique_ptr<Peer>> senders;
    for (int i = 0; i < setup.senders; ++i) {
        senders.push_back(std::make_unique<Peer>(server.listening_port(), *tls, Peer::Role::Sender, sender_features));
    }
    std::vector<std::unique_ptr<Peer>> receivers;
    for (int i = 0; i < kReceivers; ++i) {
        receivers.push_back(std::make_unique<Peer>(server.listening_port(), *tls, Peer::Role::Receiver, receiver_features));
    }
    // Every peer registered, and the receivers (and Quorl senders) taken as persistent links.
    const std::size_t persistent = kReceivers + (setup.quorl ? setup.senders : 0);
    while (server.peers()->size() < static_cast<std::size_t>(setup.senders + kReceivers) ||
           server.peers()->links().size() < persistent) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(200ms);  // both ends' features have arrived

    std::uint64_t expected = 0;
    std::int64_t relayed = 0;
    double seconds = 0;  // from the first write to the last relay: making the frames is not the node's work
    for (auto _ : state) {
        state.PauseTiming();
        // kBatch new packets per sender; or, on every link, all of them (each arrives 8 times).
        std::vector<data::ScrambledMessage> fresh;
        for (int i = 0; i < kBatch * kSenders; ++i) fresh.push_back(next_packet());
        auto frame_of = [&](const data::ScrambledMessage& p) {
            return setup.quorl ? network::wire::encode_compact_frame(network::wire::Packets{{p}})
                               : network::wire::encode_frame(network::wire::Scrambled{p});
        };
        std::vector<std::shared_ptr<std::string>> rounds;
        for (int s = 0; s < setup.senders; ++s) {
            auto bytes = std::make_shared<std::string>();
            for (int i = 0; i < kBatch * kSenders; ++i) {
                if (setup.every_packet_on_every_sender || i % kSenders == s % kSenders) *bytes += frame_of(fresh[static_cast<std::size_t>(i)]);
            }
            rounds.push_back(std::move(bytes));
        }
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        // The senders write at once, each from its own thread.
        std::vector<std::thread> writers;
        for (int s = 0; s < setup.senders; ++s) {
            writers.emplace_back([sender = senders[s].get(), bytes = rounds[s]] { sender->send(bytes); });
        }
        for (auto& w : writers) w.join();
        expected += kBatch * kSenders;
        for (auto& r : receivers) {
            while (r->frames() < expected) std::this_thread::sleep_for(200us);
        }
        relayed += kBatch * kSenders;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(relayed), benchmark::Counter::kIsRate);

    receivers.clear();
    senders.clear();
    server.stop();
    running.wait();
    return static_cast<double>(relayed) / seconds;
}

void BM_IntakeFrom4PeersRelayTo4(benchmark::State& state) { g_json_rate = run_intake(state, Setup{}); }

void BM_IntakeQuorlFrom4PeersRelayTo4(benchmark::State& state) {
    g_intake_rate = run_intake(state, Setup{true, kSenders, false});
}

void BM_IntakeQuorlEachPacketOn8Links(benchmark::State& state) {
    g_duplicate_rate = run_intake(state, Setup{true, 8, true});
}

BENCHMARK(BM_RawBatchedInsert)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_IntakeFrom4PeersRelayTo4)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_IntakeQuorlFrom4PeersRelayTo4)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_IntakeQuorlEachPacketOn8Links)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_store_rate > 0) {
        std::printf("raw batched insert (%d rows a transaction): %.0f packets/s\n", kInsertBatch, g_store_rate);
    }
    if (g_store_rate > 0 && g_json_rate > 0) {
        std::printf("intake, JSON peers (%d senders; check, group commit, relay to %d more TLS peers): %.0f packets/s, "
                    "ratio to raw insert %.3f\n",
                    kSenders, kReceivers, g_json_rate, g_json_rate / g_store_rate);
    }
    if (g_store_rate > 0 && g_intake_rate > 0) {
        std::printf("intake, Quorl peers (compact frames): %.0f packets/s\n", g_intake_rate);
        std::printf("intake / raw batched insert ratio: %.3f\n", g_intake_rate / g_store_rate);
    }
    if (g_intake_rate > 0 && g_duplicate_rate > 0) {
        std::printf("intake, every packet on 8 links (7 duplicates): %.0f new packets/s, ratio to 4 senders %.3f\n",
                    g_duplicate_rate, g_duplicate_rate / g_intake_rate);
    }
    return 0;
}
