/*
 * Builds this node's announcement and intersects it with a peer's, giving the feature names and
 * frame body limit one link may use.
 */
#include "network/wire/features.h"

#include <algorithm>

#include "network/wire/frame.h"

namespace quorl::network::wire {

Features local_features(std::uint64_t node_nonce, std::vector<std::string> names) {
    Features f;
    f.version = kFeaturesVersion;
    f.node_nonce = node_nonce;
    f.max_frame_bytes = kMaxNegotiatedFrameBytes;
    f.names = std::move(names);
    return f;
}

std::vector<std::string> supported_feature_names() {
    return {std::string(kFeatureCompact), std::string(kFeatureAnnounceFetch), std::string(kFeatureReconcile)};
}

bool LinkFeatures::has(std::string_view name) const {
    return negotiated && std::find(common.begin(), common.end(), name) != common.end();
}

LinkFeatures negotiate(const Features& ours, const Features& theirs) {
    LinkFeatures link;
    // Must be set before has() is asked below, since has() answers false while it is unset.
    link.negotiated = true;
    for (const auto& name : ours.names) {
        const bool shared = std::find(theirs.names.begin(), theirs.names.end(), name) != theirs.names.end();
        // The second search keeps a name repeated in ours from being added twice; the result
        // follows our order.
        if (shared && std::find(link.common.begin(), link.common.end(), name) == link.common.end()) {
            link.common.push_back(name);
        }
    }
    link.max_frame_bytes = kMaxFrameBytes;
    if (link.has(kFeatureCompact)) {
        const std::uint32_t both = std::min(ours.max_frame_bytes, theirs.max_frame_bytes);
        // If theirs is 500, the minimum is 500 and the clamp raises it to 10000.
        link.max_frame_bytes = std::clamp(both, kMaxFrameBytes, kMaxNegotiatedFrameBytes);
    }
    return link;
}

}  // namespace quorl::network::wire
