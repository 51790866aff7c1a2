/*
 * Walks the network from a few onion addresses, pinging each node and following the peer lists it
 * gets back. Addresses pass through one filter that brings them to canonical form before they
 * enter the work queue, so comparing strings is enough to recognise a repeat. The walk ends when
 * the queue is empty, the visit limit is reached or the deadline has passed. Single nodes may fail
 * without stopping it, and the ones that answered their ping become the client's known peers when
 * the walk was started through discover.
 */
#include "client/discover.h"

#include <chrono>
#include <deque>
#include <exception>
#include <fmt/format.h>
#include <string_view>
#include <unordered_set>

#include "api/get_peers.h"
#include "api/onion_address.h"
#include "api/http_client.h"
#include "client/known_peers.h"
#include "client/limits.h"
#include "network/peers/seed_list.h"
#include "util/error.h"
#include "util/inert_text.h"
#include "util/log.h"
#include "util/shortest_decimal.h"

namespace quorl::client {

namespace asio = boost::asio;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
    for (const auto& entry : list)
        if (entry == value) return true;
    return false;
}

// Seconds between two wall-clock readings; throws when the clock went backwards.
double elapsed_seconds(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end) {
    if (end < start) throw Error::system("system clock went backwards while pinging");
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    // Whole seconds and the remainder are converted separately: 1,500,000,000 ns gives 1 + 0.5 =
    // 1.5.
    return static_cast<double>(nanos / 1'000'000'000) + static_cast<double>(nanos % 1'000'000'000) / 1e9;
}

// The dropped texts named in one log line, each inert and bounded, at most this many.
constexpr std::size_t kDroppedNamed = 4;

// With six dropped texts, the first four are quoted and " and 2 more" follows.
std::string name_dropped(const std::vector<std::string_view>& dropped) {
    std::string out;
    for (std::size_t i = 0; i < dropped.size() && i < kDroppedNamed; ++i) {
        if (i > 0) out += ", ";
        out += '"';
        out += inert_text(dropped[i], kMaxQuotedBytes);
        out += '"';
    }
    if (dropped.size() > kDroppedNamed) out += fmt::format(" and {} more", dropped.size() - kDroppedNamed);
    return out;
}

}  // namespace

std::vector<std::string> onion_addresses_only(const std::vector<std::string_view>& addresses,
                                              std::string_view source) {
    std::vector<std::string> kept;
    std::vector<std::string_view> dropped;
    for (std::string_view address : addresses) {
        if (auto onion = api::canonical_onion_address(address)) {
            kept.push_back(std::move(*onion));
        } else {
            dropped.push_back(address);
        }
    }
    if (!dropped.empty()) {
        log::target(log::kTorClient)
            .warn("Dropped {} addresses from {} that are not onion addresses: {}", dropped.size(),
                  inert_text(source, kMaxQuotedBytes), name_dropped(dropped));
    }
    return kept;
}

asio::awaitable<std::vector<std::string>> discover_from(api::TorClientHandle client, std::vector<std::string> start,
                                                        DiscoverOptions options) {
    auto& log = log::target(log::kTorClient);
    // These views point into `start`, which lives in the coroutine's frame and is not changed
    // while they are in use.
    std::vector<std::string_view> given(start.begin(), start.end());
    auto checked = onion_addresses_only(given, "the start of discovery");
    std::deque<std::string> queue(std::make_move_iterator(checked.begin()), std::make_move_iterator(checked.end()));
    auto say = [&](const std::string& line) {
        if (options.progress) options.progress(line);
    };

    std::vector<std::string> responsive;
    std::unordered_set<std::string> visited;
    // `visited` counts the distinct addresses taken from the queue, whether or not they answered,
    // so dead nodes use up the limit too.
    while (!queue.empty() && visited.size() < kMaxDiscoverVisits) {
        if (options.deadline && std::chrono::steady_clock::now() >= *options.deadline) {
            // The queue can hold an address twice, or one already visited. With A, B, A waiting
            // and B visited, the line reports 1, not 3.
            std::unordered_set<std::string> unasked;
            for (const auto& address : queue)
                if (!visited.contains(address)) unasked.insert(address);
            say(fmt::format("Discovery time is up: {} addresses not asked", unasked.size()));
            break;
        }
        // Taken from the back, so a node's newly listed peers are asked before older entries: from
        // a start of A, B, the peers of B come before A.
        std::string next = std::move(queue.back());
        queue.pop_back();
        // Marked before the ping, so an address that fails is not tried again. A repeat is dropped
        // here without a progress line.
        if (!visited.insert(next).second) continue;
        say(fmt::format("Asking {} for peers", next));

        auto started = std::chrono::system_clock::now();
        bool answered = false;
        // Set only when the error text starts with "Failed to connect to ". The wording decides
        // whether the peer list is still requested, so a change to that message changes the walk.
        std::optional<std::string> unreachable;
        try {
            co_await api::http_get(client, next, "/ping", options.deadline);
            answered = true;
        } catch (const Error& e) {
            // A ping that could not open a stream: the node is gone, and so is its peer list.
            if (std::string_view(e.what()).starts_with("Failed to connect to ")) unreachable = e.what();
        } catch (const std::exception&) {
            // Any other failure: not responsive, but its peer list is still asked for.
        }
        if (answered) {
            // Stands outside the try block, so a clock that went backwards ends the whole
            // discovery instead of counting as one failed ping.
            double seconds = elapsed_seconds(started, std::chrono::system_clock::now());
            log.info("Elapsed Time Pinging: {} - {}s", next, shortest_decimal(seconds));
            responsive.push_back(next);
        }
        if (unreachable) {
            log.error("Failed to get peers from {}: {}", next, *unreachable);
            continue;
        }

        std::vector<api::TorPeerInfo> peers;
        std::optional<std::string> failure;
        try {
            peers = co_await api::get_peers(client, next, options.deadline);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // A node that answered its ping stays in `responsive` even when its peer list could not be
        // fetched.
        if (failure) {
            log.error("Failed to get peers from {}: {}", next, *failure);
            continue;
        }
        // Only onion addresses: a node could otherwise send our traffic out of onion space.
        std::vector<std::string_view> listed;
        for (const auto& peer : peers)
            if (peer.onion_address) listed.push_back(*peer.onion_address);
        for (auto& onion : onion_addresses_only(listed, "the peer list of " + next)) {
            if (contains(responsive, onion) || visited.contains(onion)) continue;
            queue.push_back(std::move(onion));
            // The front holds the oldest entry, the one that would be asked last, so the newest
            // addresses are kept when the queue is full.
            if (queue.size() > kMaxDiscoverQueue) queue.pop_front();
        }
    }
    co_return responsive;
}

asio::awaitable<std::vector<std::string>> discover(api::TorClientHandle client, std::optional<std::string> address,
                                                   DiscoverOptions options) {
    std::vector<std::string> start;
    if (address) {
        start.push_back(*address);
    } else {
        for (auto& seed : co_await network::load_seed_nodes()) {
            if (!seed.onion_address.empty()) start.push_back(std::move(seed.onion_address));
        }
    }
    auto responsive = co_await discover_from(client, std::move(start), std::move(options));
    // Reached only when the walk returns normally; an exception leaves the known peers as they
    // were. If no node answered, the list is empty and the known peers are cleared.
    replace_known_peers(*client, responsive);
    co_return responsive;
}

}  // namespace quorl::client
