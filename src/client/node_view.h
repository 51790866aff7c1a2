#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorl::client {

// What the Tor client task tells the screen about the nodes after each request: how many it
// knows, how many of those are not resting after a failure, and the node its syncs go to.
class NodeView {
public:
    struct Snapshot {
        std::uint32_t known = 0;
        std::uint32_t reachable = 0;
        std::optional<std::string> node;  // absent when no known node is awake
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    void update(Snapshot snapshot) {
        std::lock_guard lock(mutex_);
        snapshot_ = std::move(snapshot);
    }
    Snapshot snapshot() const {
        std::lock_guard lock(mutex_);
        return snapshot_;
    }

private:
    mutable std::mutex mutex_;
    Snapshot snapshot_;
};

using SharedNodeView = std::shared_ptr<NodeView>;

}  // namespace quorl::client
