#include "network/peers/link_rotation.h"

namespace quorl::network {

std::optional<OutgoingActivity> LinkRotation::due(const std::vector<OutgoingActivity>& links,
                                                  std::chrono::steady_clock::time_point now) {
    if (last_rotation_ && now - *last_rotation_ < interval_) return std::nullopt;
    std::size_t full_relay = 0;
    for (const auto& l : links) full_relay += !l.block_relay;
    // The only full-relay link stays, whatever it brings: the node's one source of addresses.
    if (full_relay < 2) return std::nullopt;

    const auto recent = [&](const OutgoingActivity& l) { return l.last_news && now - *l.last_news < stale_after_; };
    const OutgoingActivity* stalest = nullptr;
    for (const auto& l : links) {
        if (l.block_relay || now - l.connected_at < stale_after_ || recent(l)) continue;
        const auto since = l.last_news.value_or(l.connected_at);
        if (stalest == nullptr || since < stalest->last_news.value_or(stalest->connected_at)) stalest = &l;
    }
    if (stalest == nullptr) return std::nullopt;
    // A quiet network is no reason: only a link silent while another one brought news goes.
    bool others_brought_news = false;
    for (const auto& l : links) others_brought_news |= l.link_id != stalest->link_id && recent(l);
    if (!others_brought_news) return std::nullopt;
    last_rotation_ = now;
    return *stalest;
}

}  // namespace quorl::network
