/*
 * Tracks which nodes failed lately and decides from that who may be asked and when to look for
 * others. Failures and successes write rests_, and the choice of awake or dropped nodes reads it.
 * A rediscovery is gated by rediscovery_due and its outcome must go to rediscovered, or the pause
 * never advances.
 */
#include "client/node_liveness.h"

#include <algorithm>

namespace quorl::client {

void NodeLiveness::failed(const std::string& node, Clock::time_point now) {
    auto found = rests_.find(node);
    if (found == rests_.end()) {
        // A node already listed never grows the map, so the bound matters only here. The entry
        // whose rest ends first makes room, and that node's failure streak is lost with it.
        if (rests_.size() >= kMaxTrackedNodes) {
            auto oldest = std::min_element(rests_.begin(), rests_.end(), [](const auto& a, const auto& b) {
                return a.second.until < b.second.until;
            });
            rests_.erase(oldest);
        }
        rests_[node] = Rest{now + kFirstNodeRest, kFirstNodeRest, now};
        return;
    }
    Rest& rest = found->second;
    // A failure while still resting (several requests were under way) does not count twice.
    if (now < rest.until) return;
    // Failures in a row give rests of 20, 40, 80, 160 and then 300 seconds, as 320 is capped.
    // failing_since stays at the start of the streak.
    rest.length = std::min<Clock::duration>(rest.length * 2, kLongestNodeRest);
    rest.until = now + rest.length;
}

void NodeLiveness::succeeded(const std::string& node) { rests_.erase(node); }

bool NodeLiveness::resting(const std::string& node, Clock::time_point now) const {
    auto found = rests_.find(node);
    return found != rests_.end() && now < found->second.until;
}

std::vector<std::string> NodeLiveness::awake(const std::vector<std::string>& nodes, Clock::time_point now) const {
    std::vector<std::string> out;
    for (const auto& node : nodes)
        if (!resting(node, now)) out.push_back(node);
    return out;
}

std::vector<std::string> NodeLiveness::drop_long_failing(const std::vector<std::string>& nodes,
                                                         Clock::time_point now) {
    std::vector<std::string> dropped;
    for (const auto& node : nodes) {
        auto found = rests_.find(node);
        if (found == rests_.end() || now - found->second.failing_since < kDropFailingNodeAfter) continue;
        dropped.push_back(node);
        rests_.erase(found);
        std::erase(remembered_, node);
    }
    return dropped;
}

void NodeLiveness::remember(const std::vector<std::string>& nodes) {
    for (const auto& node : nodes) {
        // Removing the name first avoids duplicates and moves a node seen again to the newest end,
        // away from the trimming at the front.
        std::erase(remembered_, node);
        remembered_.push_back(node);
    }
    if (remembered_.size() > kMaxRememberedNodes) {
        remembered_.erase(remembered_.begin(),
                          remembered_.begin() + static_cast<std::ptrdiff_t>(remembered_.size() - kMaxRememberedNodes));
    }
}

bool NodeLiveness::rediscovery_due(const std::vector<std::string>& known, Clock::time_point now) const {
    if (!awake(known, now).empty()) return false;
    if (!bootstrap_ && remembered_.empty()) return false;
    return !next_rediscovery_ || now >= *next_rediscovery_;
}

std::vector<std::string> NodeLiveness::rediscovery_start() const {
    std::vector<std::string> start;
    // With no bootstrap address set, the comparison holds for every node and none is left out.
    for (const auto& node : remembered_)
        if (node != bootstrap_) start.push_back(node);
    if (bootstrap_) start.push_back(*bootstrap_);
    return start;
}

void NodeLiveness::rediscovered(bool found_any, Clock::time_point now) {
    if (found_any) {
        rediscovery_pause_ = kFirstRediscoveryPause;
        next_rediscovery_.reset();
        return;
    }
    // The pause is used before it doubles, so fruitless rounds wait 30, 60, 120, 240, 480 and then
    // 600 seconds.
    next_rediscovery_ = now + rediscovery_pause_;
    rediscovery_pause_ = std::min<Clock::duration>(rediscovery_pause_ * 2, kLongestRediscoveryPause);
}

}  // namespace quorl::client
