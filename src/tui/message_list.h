#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "data/message.h"

namespace quorl::tui {

// The messages the Messages pane shows, shared by the event loop (reads, clears) and the
// background sync (replaces the whole list). Every change takes a fresh version number, unique
// across all lists of the process, so the drawing code can keep its wrapped lines while the
// list stays the same.
//
// Locks are held only for the swap or the read; never across co_await or I/O.
class MessageList {
public:
    // Replaces the whole list at once (the screen never sees a half-built list).
    void replace(std::vector<data::Message> messages) {
        std::unique_lock lock(mutex_);
        messages_ = std::move(messages);
        version_ = next_version();
    }
    void clear() { replace({}); }

    // Calls `f(const std::vector<data::Message>&, std::uint64_t version)` under the read lock.
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(messages_, version_);
    }

    std::size_t size() const {
        std::shared_lock lock(mutex_);
        return messages_.size();
    }

private:
    static std::uint64_t next_version() {
        static std::atomic<std::uint64_t> counter{0};
        return ++counter;
    }

    mutable std::shared_mutex mutex_;
    std::vector<data::Message> messages_;
    std::uint64_t version_ = next_version();
};

using SharedMessages = std::shared_ptr<MessageList>;

}  // namespace quorl::tui
