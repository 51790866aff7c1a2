#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/wake_signal.h"

namespace quorl::network {

// A whole encoded frame; one buffer is shared by every link a broadcast reaches.
using OutgoingFrame = std::shared_ptr<const std::string>;

// Bytes of frames a link may have waiting before its peer counts as not reading.
inline constexpr std::size_t kMaxOutgoingQueueBytes = 8 * 1024 * 1024;

// Bytes of queued frames a writer takes for one write, beyond its first frame: several small
// frames leave in one TLS record and one system call instead of one each.
inline constexpr std::size_t kMaxWriteBatchBytes = 64 * 1024;

enum class PushResult { Queued, Closed, Overflow };

// Text for a push that failed, used in the log lines of the callers.
const char* push_error_text(PushResult result);

namespace detail {
struct OutgoingState;
}
struct OutgoingQueuePair;

// A link's outgoing queue, capped at `cap_bytes` of queued frames.
OutgoingQueuePair make_outgoing_queue(boost::asio::any_io_executor executor,
                                      std::size_t cap_bytes = kMaxOutgoingQueueBytes);

// Sending side of a link's outgoing queue. Producers never wait. Copies share the queue; the
// queue closes when the last copy is gone or the link ends. A push that would take the queued
// bytes over the cap empties and closes the queue instead, and the link is then disconnected.
class LinkSender {
public:
    LinkSender() = default;
    LinkSender(const LinkSender& other);
    LinkSender(LinkSender&& other) noexcept;
    LinkSender& operator=(LinkSender other) noexcept;
    ~LinkSender();

    PushResult push(OutgoingFrame frame) const;
    // Queues the frames in order under one lock and one wake-up; stops at the first that fails
    // and returns its result.
    PushResult push_all(std::span<const OutgoingFrame> frames) const;
    bool valid() const { return static_cast<bool>(state_); }
    // Two handles onto the same queue.
    bool same_queue(const LinkSender& other) const { return state_ == other.state_; }

private:
    friend OutgoingQueuePair make_outgoing_queue(boost::asio::any_io_executor, std::size_t);
    explicit LinkSender(std::shared_ptr<detail::OutgoingState> state);
    std::shared_ptr<detail::OutgoingState> state_;
};

// Receiving side, drained by the link's writer.
class LinkReceiver {
public:
    LinkReceiver() = default;
    LinkReceiver(LinkReceiver&&) noexcept = default;
    LinkReceiver& operator=(LinkReceiver&&) noexcept = default;
    ~LinkReceiver();

    // The next frame in push order; nothing once the queue is closed (and drained) or overflowed.
    boost::asio::awaitable<std::optional<OutgoingFrame>> next();
    // The next frames in push order: the first, then more while their total stays within
    // `max_bytes`. Nothing once the queue is closed (and drained) or overflowed.
    boost::asio::awaitable<std::optional<std::vector<OutgoingFrame>>> next_batch(std::size_t max_bytes);
    // Completes once the queue is closed, overflowed or without senders, even while the writer
    // is blocked in a write: an overflow must end a link whose peer stopped reading.
    boost::asio::awaitable<void> wait_ended();
    // Ends the queue from the receiving side: pending frames are dropped, pushes fail.
    void close();
    bool overflowed() const;

private:
    friend OutgoingQueuePair make_outgoing_queue(boost::asio::any_io_executor, std::size_t);
    explicit LinkReceiver(std::shared_ptr<detail::OutgoingState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::OutgoingState> state_;
};

struct OutgoingQueuePair {
    LinkSender sender;
    LinkReceiver receiver;
};

namespace detail {
struct OutgoingState {
    OutgoingState(boost::asio::any_io_executor executor, std::size_t cap)
        : cap_bytes(cap), wake(executor), ended(executor) {}
    void signal() { wake.set(); }
    void signal_end() {
        wake.set();
        ended.set();
    }

    std::mutex mutex;
    std::deque<OutgoingFrame> frames;
    std::size_t queued_bytes = 0;
    std::size_t cap_bytes;
    std::size_t senders = 0;
    bool closed = false;
    bool overflowed = false;
    // Closed with the receiver: senders (other links, the intake) may outlive its io_context.
    quorl::WakeSignal wake;
    quorl::WakeSignal ended;
};
}  // namespace detail

}  // namespace quorl::network
