#include "client/discover.h"

#include <chrono>
#include <deque>
#include <exception>
#include <unordered_set>

#include "api/get_peers.h"
#include "api/http_client.h"
#include "client/known_peers.h"
#include "client/limits.h"
#include "network/seed_list.h"
#include "util/error.h"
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
    return static_cast<double>(nanos / 1'000'000'000) + static_cast<double>(nanos % 1'000'000'000) / 1e9;
}

}  // namespace

asio::awaitable<std::vector<std::string>> discover(api::TorClientHandle client, std::optional<std::string> address) {
    auto& log = log::target(log::kTorClient);
    std::deque<std::string> queue;
    if (address) {
        queue.push_back(*address);
    } else {
        for (auto& seed : co_await network::load_seed_nodes()) {
            if (!seed.onion_address.empty()) queue.push_back(std::move(seed.onion_address));
        }
    }

    std::vector<std::string> responsive;
    std::unordered_set<std::string> visited;
    while (!queue.empty() && visited.size() < kMaxDiscoverVisits) {
        std::string next = std::move(queue.back());
        queue.pop_back();
        if (!visited.insert(next).second) continue;

        auto start = std::chrono::system_clock::now();
        bool answered = false;
        try {
            co_await api::http_get(client, next, "/ping");
            answered = true;
        } catch (const std::exception&) {
            // An unreachable node is simply not responsive.
        }
        if (answered) {
            double seconds = elapsed_seconds(start, std::chrono::system_clock::now());
            log.info("Elapsed Time Pinging: {} - {}s", next, shortest_decimal(seconds));
            responsive.push_back(next);
        }

        std::vector<api::TorPeerInfo> peers;
        std::optional<std::string> failure;
        try {
            peers = co_await api::get_peers(client, next);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            log.error("Failed to get peers from {}: {}", next, *failure);
            continue;
        }
        for (auto& peer : peers) {
            if (!peer.onion_address || contains(responsive, *peer.onion_address)) continue;
            if (visited.contains(*peer.onion_address)) continue;
            queue.push_back(std::move(*peer.onion_address));
            if (queue.size() > kMaxDiscoverQueue) queue.pop_front();
        }
    }

    replace_known_peers(*client, responsive);
    co_return responsive;
}

}  // namespace quorl::client
