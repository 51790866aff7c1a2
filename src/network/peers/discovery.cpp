/*
 * Finds peers starting from seed addresses and picks which of them to link to. Seeds are timed by
 * a TLS connection, the fastest are asked for their peers, and the addresses they return are timed
 * too. The result, sorted by latency, replaces the stored peer list and feeds the choice of links.
 * Failed measurements and probes are counted in the address book when there is one, but here only
 * a probe answered with a Pong marks an address good. The stored list has its own reader-writer
 * lock, held just for the copy and not across network waits.
 */
#include "network/peers/discovery.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "network/wire/frame.h"
#include "network/peers/link_chooser.h"
#include "network/peers/network_group.h"
#include "network/wire/peer_list.h"
#include "network/tls/tls_connect.h"
#include "network/wire/wire_decode.h"
#include "network/wire/wire_encode.h"
#include "util/duration_text.h"
#include "util/error.h"
#include "util/io_error.h"
#include "util/log.h"
#include "util/deadline.h"
#include "util/socket_address.h"
#include "util/unix_time.h"
#include "network/peers/address_intake.h"

namespace quorl::network {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

spdlog::logger& discovery_log() { return log::target(log::kNetworkClient); }

std::string error_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Reads one frame within a deadline for each of its two reads.
asio::awaitable<std::string> read_frame_within(TlsStream& stream, std::chrono::milliseconds limit) {
    std::array<std::uint8_t, kFrameHeaderBytes> header{};
    auto [header_error, header_read] = co_await io_before(std::chrono::steady_clock::now() + limit, [&](auto token) {
        return asio::async_read(stream, asio::buffer(header), token);
    });
    if (header_error == asio::error::timed_out) throw Error::system(kDeadlineElapsed);
    if (header_error) throw Error::system(io_error_text(header_error));

    std::uint32_t length = frame_length(header);
    // The length comes from the peer, so it is checked before the body is allocated: a header
    // alone cannot make the node reserve more than kMaxFrameBytes.
    if (length > kMaxFrameBytes) {
        throw Error::system(fmt::format("frame of {} bytes exceeds the limit of {}", length,
                                        kMaxFrameBytes));
    }
    std::string body(length, '\0');
    if (length == 0) co_return body;
    auto [body_error, body_read] = co_await io_before(std::chrono::steady_clock::now() + limit, [&](auto token) {
        return asio::async_read(stream, asio::buffer(body), token);
    });
    if (body_error == asio::error::timed_out) throw Error::system(kDeadlineElapsed);
    if (body_error) throw Error::system(io_error_text(body_error));
    co_return body;
}

constexpr std::string_view kUnexpectedResponse = "Unexpected response from peer";


}  // namespace

PeerClient::PeerClient(std::uint64_t max_client_peers, std::uint16_t listening_port,
                       std::shared_ptr<asio::ssl::context> tls, LinkStarter start_link)
    : max_client_peers_(max_client_peers),
      listening_port_(listening_port),
      tls_(std::move(tls)),
      start_link_(std::move(start_link)) {}

// The latency is the time the whole connect_tls call takes, plus the local close, with no frame
// exchanged. A failure is logged, counted against the address in the book and then rethrown
// unchanged, so measure_all sees the same exception.
asio::awaitable<std::chrono::nanoseconds> PeerClient::measure_latency(tcp::endpoint address) {
    auto started = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    try {
        auto stream = co_await connect_tls(address, *tls_, kLatencyStepLimit, kLatencyStepLimit,
                                          dial_source(own_.get(), address));
        // Closed without sending anything.
        boost::system::error_code ignored;
        stream->lowest_layer().close(ignored);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        discovery_log().warn("Failed to measure latency to {}: {}", format_socket_address(address),
                      error_text(failure));
        if (book_) book_->mark_failed(address, unix_seconds_now());
        std::rethrow_exception(failure);
    }
    // A TLS handshake alone does not make an address good: any TLS server would pass.
    auto latency = std::chrono::steady_clock::now() - started;
    discovery_log().debug("Measured latency to {}: {}", format_socket_address(address),
                   duration_text(latency));
    co_return latency;
}

// Returns the addresses that passed take_in_addresses, not the raw list. A failure here is thrown
// without touching the book's failure count, unlike in measure_latency and probe.
asio::awaitable<std::vector<tcp::endpoint>> PeerClient::request_peers(tcp::endpoint address) {
    auto stream = co_await connect_tls(address, *tls_, kPeerRequestStepLimit, kPeerRequestStepLimit,
                                      dial_source(own_.get(), address));
    std::string frame = wire::encode_frame(wire::Client{wire::RequestPeers{}});
    co_await asio::async_write(*stream, asio::buffer(frame), asio::use_awaitable);

    // A node may have queued other frames (an announcement, a catch-up offer) before its
    // answer: skip them until the PeerList, within one time limit for the whole answer.
    const auto deadline = std::chrono::steady_clock::now() + kPeerRequestStepLimit;
    std::size_t skipped = 0;
    std::optional<std::string> failure;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::string body;
        try {
            // Past the deadline the time left is negative: 40 ms late gives -40, which is raised
            // to 1 ms. The read then still gets a short limit of its own, and the frame count
            // below bounds how often this can repeat.
            body = co_await read_frame_within(*stream, std::max(left, std::chrono::milliseconds(1)));
        } catch (const std::exception& e) {
            // A peer that said something else and then nothing answered the wrong thing.
            failure = skipped > 0 ? std::string(kUnexpectedResponse) : std::string(e.what());
        }
        if (failure) break;
        auto decoded = wire::decode_network_message(body);
        if (decoded) {
            if (auto* client = std::get_if<wire::Client>(&*decoded)) {
                if (auto* list = std::get_if<wire::PeerList>(&client->message)) {
                    boost::system::error_code ignored;
                    stream->lowest_layer().close(ignored);
                    // The answering peer is passed as the source, so the book files these
                    // addresses under that peer's network group.
                    co_return take_in_addresses(book_.get(), address, list->peers, own_.get());
                }
            }
        }
        // Frames that do not decode count here as well as other messages, so a peer cannot hold
        // the loop by sending either. A PeerList has to be among the first
        // kMaxFramesBeforePeerList frames.
        if (++skipped >= kMaxFramesBeforePeerList) {
            failure = std::string(kUnexpectedResponse);
            break;
        }
    }
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
    // Both ways out of the loop set failure first, so it holds a value here. A wrong answer
    // becomes a text error, while a timeout or broken read before any other frame becomes a system
    // error with its own message.
    if (*failure == kUnexpectedResponse) throw Error::text(std::string(kUnexpectedResponse));
    throw Error::system(*failure);
}

// Tests whether an address answers as a node, not just as a TLS server. Standard exceptions from
// the connection do not reach the caller; the outcome shows in the log and in the book, as a
// success or a counted failure.
asio::awaitable<void> PeerClient::probe(tcp::endpoint address) {
    std::optional<std::string> failure;
    try {
        auto stream = co_await connect_tls(address, *tls_, kLatencyStepLimit, kLatencyStepLimit,
                                          dial_source(own_.get(), address));
        std::string ping = wire::encode_frame(wire::Client{wire::Ping{}});
        co_await asio::async_write(*stream, asio::buffer(ping), asio::use_awaitable);
        const auto deadline = std::chrono::steady_clock::now() + kPeerRequestStepLimit;
        bool answered = false;
        // Other frames may arrive before the Pong and are passed over, up to the same count as in
        // request_peers. A failed read throws to the handler below, so leaving the loop unanswered
        // means the count ran out.
        for (std::size_t frames = 0; frames < kMaxFramesBeforePeerList && !answered; ++frames) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto body = co_await read_frame_within(*stream, std::max(left, std::chrono::milliseconds(1)));
            auto decoded = wire::decode_network_message(body);
            auto* client = decoded ? std::get_if<wire::Client>(&*decoded) : nullptr;
            answered = client != nullptr && std::holds_alternative<wire::Pong>(client->message);
        }
        boost::system::error_code ignored;
        stream->lowest_layer().close(ignored);
        if (!answered) failure = std::string(kUnexpectedResponse);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        discovery_log().debug("Probe of {} failed: {}", format_socket_address(address), *failure);
        if (book_) book_->mark_failed(address, unix_seconds_now());
        co_return;
    }
    discovery_log().debug("Probe of {} answered", format_socket_address(address));
    if (book_) book_->mark_good(address, unix_seconds_now());
}

// Times the addresses in rounds and returns only those that answered, in input order and not by
// speed; the caller sorts. Failures are dropped, except that the first is handed out when
// first_failure is given.
asio::awaitable<std::vector<KnownPeer>> PeerClient::measure_all(std::vector<tcp::endpoint> addresses,
                                                                 std::exception_ptr* first_failure) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<KnownPeer> measured;
    const auto now = std::chrono::system_clock::now();
    // A bounded number at a time: a long list must not open a socket per entry at once.
    for (std::size_t start = 0; start < addresses.size(); start += kMaxConcurrentMeasurements) {
        // The last round may be shorter: were the limit 8, 20 addresses would run as 0 to 7, 8 to
        // 15 and 16 to 19.
        const std::size_t end = std::min(addresses.size(), start + kMaxConcurrentMeasurements);
        using Op = decltype(asio::co_spawn(executor, measure_latency(addresses[0]), asio::deferred));
        std::vector<Op> ops;
        ops.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) {
            ops.push_back(asio::co_spawn(executor, measure_latency(addresses[i]), asio::deferred));
        }
        // The deferred operations start when the group is awaited. Waiting for all of them means
        // one failure does not cancel the others, and a round lasts as long as its slowest
        // measurement.
        auto [order, failures, latencies] =
            co_await asio::experimental::make_parallel_group(std::move(ops))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;  // results are indexed in submission order
        for (std::size_t i = 0; i < end - start; ++i) {
            if (failures[i]) {
                // First means first in list order, not in time, and a failure from an earlier
                // round is kept.
                if (first_failure && !*first_failure) *first_failure = failures[i];
                continue;
            }
            // Results are numbered within the round, so the address needs the round's start added:
            // result 2 of a round starting at 8 belongs to address 10.
            measured.push_back(KnownPeer{addresses[start + i], latencies[i], now});
        }
    }
    co_return measured;
}

// Only hands the address to the link starter and does not wait for the link. Without a starter
// nothing is dialled.
void PeerClient::connect(tcp::endpoint address, OutgoingKind kind) {
    discovery_log().info("Establishing persistent connection to {}", format_socket_address(address));
    if (start_link_) start_link_(address, kind);
}

asio::awaitable<void> PeerClient::discover_and_connect(std::vector<tcp::endpoint> seeds) {
    // A seed listed twice counts once: one measurement, one link.
    {
        std::set<tcp::endpoint> seen;
        std::erase_if(seeds, [&seen](const tcp::endpoint& a) { return !seen.insert(a).second; });
    }
    discovery_log().info("Starting peer discovery with {} seed nodes", seeds.size());
    if (book_) {
        // A seed is entered as its own source, since no peer named it. This comes before the
        // measurements so that a failed one can be counted against an existing entry.
        for (const auto& seed : seeds) book_->add(seed, seed);
    }

    std::exception_ptr first_seed_failure;
    auto measured_seeds = co_await measure_all(seeds, &first_seed_failure);
    // One reachable seed is enough to go on. Only when every seed failed does the caller get the
    // first seed's error; an empty seed list is no error and continues with nothing to measure.
    if (!seeds.empty() && measured_seeds.empty() && first_seed_failure) {
        std::rethrow_exception(first_seed_failure);
    }
    std::stable_sort(measured_seeds.begin(), measured_seeds.end(),
                     [](const KnownPeer& a, const KnownPeer& b) { return a.latency < b.latency; });

    std::vector<tcp::endpoint> all;
    for (const auto& seed : measured_seeds) all.push_back(seed.addr);
    // Seeds are asked one after another, fastest first. One that fails to answer still uses up its
    // turn, so no slower seed is asked in its place.
    for (std::size_t i = 0; i < measured_seeds.size() && i < kMaxSeedsAsked; ++i) {
        const auto& seed = measured_seeds[i];
        discovery_log().info("Requesting peers from {} (latency: {})", format_socket_address(seed.addr),
                      duration_text(seed.latency));
        try {
            auto returned = co_await request_peers(seed.addr);
            discovery_log().info("Received {} peers from {}", returned.size(),
                          format_socket_address(seed.addr));
            all.insert(all.end(), returned.begin(), returned.end());
        } catch (const std::exception& e) {
            discovery_log().warn("Failed to get peers from {}: {}", format_socket_address(seed.addr),
                          e.what());
        }
    }

    // known keeps the first latency measured for an address; newcomers are measured once.
    std::vector<KnownPeer> known = measured_seeds;
    std::set<tcp::endpoint> known_addresses;
    for (const auto& k : known) known_addresses.insert(k.addr);
    std::vector<tcp::endpoint> newcomers;
    for (const auto& a : all) {
        // The insert both tests and records, so an address named by two seeds is taken once. With
        // A and B known and A, B, C, B, C in all, only C is a newcomer.
        if (known_addresses.insert(a).second) newcomers.push_back(a);
    }
    // Unreachable newcomers are expected and do not end discovery, so no failure is collected;
    // measure_latency has logged each one.
    auto measured_new = co_await measure_all(newcomers, nullptr);
    known.insert(known.end(), measured_new.begin(), measured_new.end());
    std::stable_sort(known.begin(), known.end(),
                     [](const KnownPeer& a, const KnownPeer& b) { return a.latency < b.latency; });
    auto now = std::chrono::system_clock::now();
    for (auto& k : known) k.last_seen = now;
    {
        std::unique_lock lock(peers_mutex_);
        // The whole list is replaced in one step, so a reader sees the earlier result or the
        // complete new one. The loops below use the local copy and need no lock.
        peers_ = known;
    }
    for (const auto& k : known) {
        discovery_log().info("Added peer {} with latency {}", format_socket_address(k.addr),
                      duration_text(k.latency));
    }
    discovery_log().info("Peer discovery completed. Found {} peers", known.size());

    // Fastest first, under the rule upkeep follows too. Dials already running (remembered
    // peers) count.
    std::vector<tcp::endpoint> fastest;
    for (const auto& k : known) fastest.push_back(k.addr);
    const auto running = outgoing_ ? outgoing_->addresses() : std::vector<tcp::endpoint>{};
    const std::size_t full_relay = outgoing_ ? outgoing_->count(OutgoingKind::FullRelay) : 0;
    const std::size_t wanted = static_cast<std::size_t>(max_client_peers_);
    // The comparison keeps the unsigned subtraction from wrapping when more full-relay links run
    // than are wanted.
    const std::size_t room = wanted > full_relay ? wanted - full_relay : 0;
    // Running links of other kinds take no room from full-relay ones. With 8 wanted and 5 running,
    // 3 of them full-relay, room is 5 and the total passed is 10.
    for (const auto& address : choose_links(fastest, running, running.size() + room)) {
        connect(address);
    }
}

std::vector<KnownPeer> PeerClient::peers() const {
    std::shared_lock lock(peers_mutex_);
    // The copy is made while the shared lock is held, so callers may keep it while a later
    // discovery replaces the list.
    return peers_;
}

}  // namespace quorl::network
