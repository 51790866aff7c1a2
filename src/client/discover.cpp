#include "client/discover.h"

#include <chrono>
#include <deque>
#include <exception>
#include <fmt/format.h>
#include <string_view>
#include <unordered_set>

#include "api/get_peers.h"
#include "api/http_client.h"
#include "client/known_peers.h"
#include "client/limits.h"
#include "network/peers/seed_list.h"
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

asio::awaitable<std::vector<std::string>> discover_from(api::TorClientHandle client, std::vector<std::string> start,
                                                        DiscoverOptions options) {
    auto& log = log::target(log::kTorClient);
    std::deque<std::string> queue(std::make_move_iterator(start.begin()), std::make_move_iterator(start.end()));
    auto say = [&](const std::string& line) {
        if (options.progress) options.progress(line);
    };

    std::vector<std::string> responsive;
    std::unordered_set<std::string> visited;
    while (!queue.empty() && visited.size() < kMaxDiscoverVisits) {
        if (options.deadline && std::chrono::steady_clock::now() >= *options.deadline) {
            std::unordered_set<std::string> unasked;
            for (const auto& address : queue)
                if (!visited.contains(address)) unasked.insert(address);
            say(fmt::format("Discovery time is up: {} addresses not asked", unasked.size()));
            break;
        }
        std::string next = std::move(queue.back());
        queue.pop_back();
        if (!visited.insert(next).second) continue;
        say(fmt::format("Asking {} for peers", next));

        auto started = std::chrono::system_clock::now();
        bool answered = false;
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
    replace_known_peers(*client, responsive);
    co_return responsive;
}

}  // namespace quorl::client
