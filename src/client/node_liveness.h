#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorl::client {

// A node whose request failed rests this long before it is asked again; each failure in a row
// doubles it, up to the longest. A success ends the rest.
inline constexpr std::chrono::seconds kFirstNodeRest{20};
inline constexpr std::chrono::seconds kLongestNodeRest{300};
// A node that failed every request for this long, with no success between, is dropped from
// the known nodes (and from those a rediscovery asks): the client looks for live ones instead
// of paying a connect time-out per dead node on every post.
inline constexpr std::chrono::hours kDropFailingNodeAfter{1};
// Nodes whose failures are remembered; the one that failed longest ago is forgotten beyond this.
inline constexpr std::size_t kMaxTrackedNodes = 256;

// When every known node rests, the client asks the bootstrap address and the nodes it knew
// before for peers again: first at once, then after a pause that doubles up to the longest while
// rediscoveries find nobody.
inline constexpr std::chrono::seconds kFirstRediscoveryPause{30};
inline constexpr std::chrono::seconds kLongestRediscoveryPause{600};
// Nodes known before that a rediscovery asks again, besides the bootstrap address.
inline constexpr std::size_t kMaxRememberedNodes = 32;

// Which nodes failed lately and when the client should look for nodes again. Kept by the Tor
// client task (one task, so no lock); the time is passed in so that tests need no clock.
class NodeLiveness {
public:
    using Clock = std::chrono::steady_clock;

    void failed(const std::string& node, Clock::time_point now);
    void succeeded(const std::string& node);
    bool resting(const std::string& node, Clock::time_point now) const;
    // `nodes` in their order without those that rest.
    std::vector<std::string> awake(const std::vector<std::string>& nodes, Clock::time_point now) const;
    // Those of `nodes` that have failed for kDropFailingNodeAfter or longer with no success
    // between; they are forgotten here too (no longer remembered for rediscoveries, and their
    // failures cleared, so a node found again starts afresh).
    std::vector<std::string> drop_long_failing(const std::vector<std::string>& nodes, Clock::time_point now);

    // Remembers the bootstrap address, asked first by every rediscovery.
    void set_bootstrap(std::string address) { bootstrap_ = std::move(address); }
    // Remembers nodes that were known, newest last, for later rediscoveries.
    void remember(const std::vector<std::string>& nodes);
    // Whether a rediscovery should run now: no known node is awake and the pause since the last
    // one that found nobody has passed.
    bool rediscovery_due(const std::vector<std::string>& known, Clock::time_point now) const;
    // The addresses a rediscovery starts from, in the order a discovery queue takes them (the
    // last is asked first): the remembered nodes, the oldest first, then the bootstrap address.
    std::vector<std::string> rediscovery_start() const;
    // After a rediscovery: one that found nodes resets the pause, one that found none doubles it.
    void rediscovered(bool found_any, Clock::time_point now);

private:
    struct Rest {
        Clock::time_point until;
        Clock::duration length{};
        Clock::time_point failing_since;  // the first failure after the last success
    };
    std::map<std::string, Rest> rests_;
    std::optional<std::string> bootstrap_;
    std::vector<std::string> remembered_;
    std::optional<Clock::time_point> next_rediscovery_;
    Clock::duration rediscovery_pause_ = kFirstRediscoveryPause;
};

}  // namespace quorl::client
