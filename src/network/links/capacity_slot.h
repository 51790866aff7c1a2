#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace quorl::network {

// A counted capacity (peer slots, handshakes in progress). A slot is taken before any waiting
// and given back by the guard, however the work that holds it ends.
class Capacity {
public:
    explicit Capacity(std::size_t limit) : limit_(limit) {}
    std::size_t limit() const { return limit_; }
    std::size_t in_use() const { return in_use_.load(); }

private:
    friend class CapacitySlot;
    const std::size_t limit_;
    std::atomic<std::size_t> in_use_{0};
};

class CapacitySlot {
public:
    // A slot of `capacity`, or nothing when all are taken.
    static std::optional<CapacitySlot> take(const std::shared_ptr<Capacity>& capacity) {
        std::size_t used = capacity->in_use_.load();
        do {
            if (used >= capacity->limit_) return std::nullopt;
        } while (!capacity->in_use_.compare_exchange_weak(used, used + 1));
        return CapacitySlot(capacity);
    }
    // A slot even when all are taken: for a newcomer that replaces an evicted link, whose own
    // slot comes back as soon as its connection task ends.
    static CapacitySlot take_in_place_of_evicted(const std::shared_ptr<Capacity>& capacity) {
        capacity->in_use_.fetch_add(1);
        return CapacitySlot(capacity);
    }
    CapacitySlot(CapacitySlot&& other) noexcept : capacity_(std::move(other.capacity_)) {}
    CapacitySlot& operator=(CapacitySlot&& other) noexcept {
        if (this != &other) {
            release();
            capacity_ = std::move(other.capacity_);
        }
        return *this;
    }
    CapacitySlot(const CapacitySlot&) = delete;
    CapacitySlot& operator=(const CapacitySlot&) = delete;
    ~CapacitySlot() { release(); }

    // Gives the slot back early.
    void release() {
        if (capacity_) capacity_->in_use_.fetch_sub(1);
        capacity_.reset();
    }

private:
    explicit CapacitySlot(std::shared_ptr<Capacity> capacity) : capacity_(std::move(capacity)) {}
    std::shared_ptr<Capacity> capacity_;
};

}  // namespace quorl::network
