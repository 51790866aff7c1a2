#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <memory>

#include "util/wake_signal.h"

namespace quorl::network {

// Packets one link may have waiting for the node's intake task. Its reader stops reading while
// they are all in flight, so a peer cannot grow the intake queue faster than it is drained.
inline constexpr std::size_t kMaxIntakePacketsPerLink = 64;

// The in-flight count of one link. One reader acquires; tickets release from any thread.
class IntakeBudget {
public:
    explicit IntakeBudget(boost::asio::any_io_executor executor, std::size_t limit = kMaxIntakePacketsPerLink)
        : limit_(limit), wake_(std::move(executor)) {}

    // Waits until a packet may be handed over and counts it.
    boost::asio::awaitable<void> acquire() {
        while (in_flight_.load() >= limit_) co_await wake_.wait();
        in_flight_.fetch_add(1);
    }
    void release() {
        in_flight_.fetch_sub(1);
        wake_.set();
    }
    std::size_t in_flight() const { return in_flight_.load(); }
    // The link's reader is gone; tickets still travelling give back without waking anyone.
    void close() { wake_.close(); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> in_flight_{0};
    WakeSignal wake_;
};

// One acquired unit of a budget, given back when the packet it travels with is done with,
// whether taken, rejected or dropped with a closed queue.
class IntakeTicket {
public:
    IntakeTicket() = default;
    explicit IntakeTicket(std::shared_ptr<IntakeBudget> budget) : budget_(std::move(budget)) {}
    IntakeTicket(IntakeTicket&& other) noexcept = default;
    IntakeTicket& operator=(IntakeTicket&& other) noexcept {
        if (this != &other) {
            give_back();
            budget_ = std::move(other.budget_);
        }
        return *this;
    }
    IntakeTicket(const IntakeTicket&) = delete;
    IntakeTicket& operator=(const IntakeTicket&) = delete;
    ~IntakeTicket() { give_back(); }

private:
    void give_back() {
        if (budget_) budget_->release();
        budget_.reset();
    }
    std::shared_ptr<IntakeBudget> budget_;
};

}  // namespace quorl::network
