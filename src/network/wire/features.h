#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "network/wire/compact_message.h"

namespace quorl::network::wire {

// Version of the Features announcement this node writes.
inline constexpr std::uint16_t kFeaturesVersion = 1;

// The compact binary frames and the larger frame limit.
inline constexpr std::string_view kFeatureCompact = "compact";
// Live relay by seed announcements and fetches instead of whole packets.
inline constexpr std::string_view kFeatureAnnounceFetch = "announce-fetch";

// Set reconciliation of the stores (Reconcile frames); used with "compact" and
// "announce-fetch", whose fetches bring what it finds missing.
inline constexpr std::string_view kFeatureReconcile = "reconcile";

// The frame body limit a node announces, in bytes; used on a link only when both ends
// announced "compact". Never below the described 10000 bytes, never above this.
inline constexpr std::uint32_t kMaxNegotiatedFrameBytes = 1024 * 1024;

// What this node speaks, with its random per-process nonce.
Features local_features(std::uint64_t node_nonce, std::vector<std::string> names);
// Every feature this node implements.
std::vector<std::string> supported_feature_names();

// What one link may use: the features both ends announced.
struct LinkFeatures {
    bool negotiated = false;  // the peer has announced (only then is anything below in use)
    std::vector<std::string> common;
    std::uint32_t max_frame_bytes = 10000;
    bool has(std::string_view name) const;
};

// The intersection of two announcements and the frame limit both accept.
LinkFeatures negotiate(const Features& ours, const Features& theirs);

}  // namespace quorl::network::wire
