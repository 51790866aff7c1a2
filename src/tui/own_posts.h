#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "data/message.h"

namespace quorl::tui {

// Own posts remembered for their mark in the Messages pane: more than a session writes.
inline constexpr std::size_t kMaxOwnPosts = 4096;

// The identifiers of the messages this client posted in this run, so that the Messages pane can
// mark them. Posting adds, drawing asks; the oldest is forgotten beyond kMaxOwnPosts.
class OwnPosts {
public:
    void add(const data::Bytes32& id) {
        std::lock_guard lock(mutex_);
        if (!ids_.insert(id).second) return;
        order_.push_back(id);
        if (order_.size() > kMaxOwnPosts) {
            ids_.erase(order_.front());
            order_.pop_front();
        }
    }
    bool contains(const data::Bytes32& id) const {
        std::lock_guard lock(mutex_);
        return ids_.contains(id);
    }

private:
    mutable std::mutex mutex_;
    std::set<data::Bytes32> ids_;
    std::deque<data::Bytes32> order_;
};

using SharedOwnPosts = std::shared_ptr<OwnPosts>;

}  // namespace quorl::tui
