/*
 * Keeps a byte-capped queue in one mutex-guarded state shared by the sender handles and the
 * receiver. A push appends frames and sets the wake signal; the receiver checks the state under
 * the lock and waits only when it finds nothing to take. Overflow, close() and the loss of the
 * last sender also set the ended signal, which wait_ended() waits on. Signals are set and awaited
 * after the lock is released.
 */
#include "network/links/outgoing_queue.h"

#include <boost/asio/use_awaitable.hpp>

namespace quorl::network {

const char* push_error_text(PushResult result) {
    switch (result) {
        case PushResult::Queued: return "queued";
        case PushResult::Closed: return "channel closed";
        case PushResult::Overflow: return "outgoing queue full";
    }
    return "unknown";
}

LinkSender::LinkSender(std::shared_ptr<detail::OutgoingState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

LinkSender::LinkSender(const LinkSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

// The moved-from handle is left without state, so its destructor returns early and the sender
// count stays right.
LinkSender::LinkSender(LinkSender&& other) noexcept : state_(std::move(other.state_)) {}

// The by-value parameter already holds its own count; after the swap its destructor gives up the
// count on the old queue.
LinkSender& LinkSender::operator=(LinkSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
}

LinkSender::~LinkSender() {
    if (!state_) return;
    bool last;
    {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
    }
    if (last) state_->signal_end();
}

PushResult LinkSender::push(OutgoingFrame frame) const {
    return push_all(std::span<const OutgoingFrame>(&frame, 1));
}

PushResult LinkSender::push_all(std::span<const OutgoingFrame> frames) const {
    if (!state_) return PushResult::Closed;
    PushResult result = PushResult::Queued;
    {
        std::lock_guard lock(state_->mutex);
        // Tested before closed, because an overflow sets both flags.
        if (state_->overflowed) return PushResult::Overflow;
        if (state_->closed) return PushResult::Closed;
        for (const auto& frame : frames) {
            // With a cap of 100 and 90 queued, a 10-byte frame fits but an 11-byte one drops
            // everything, including frames queued earlier in this call.
            if (state_->queued_bytes + frame->size() > state_->cap_bytes) {
                state_->overflowed = true;
                state_->closed = true;
                state_->frames.clear();
                state_->queued_bytes = 0;
                result = PushResult::Overflow;
                break;
            }
            state_->queued_bytes += frame->size();
            state_->frames.push_back(frame);
        }
    }
    if (result == PushResult::Overflow) {
        state_->signal_end();
    } else if (!frames.empty()) {
        state_->signal();
    }
    return result;
}

LinkReceiver::~LinkReceiver() {
    if (!state_) return;
    close();
    state_->wake.close();
    state_->ended.close();
}

void LinkReceiver::close() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->frames.clear();
        state_->queued_bytes = 0;
    }
    state_->signal_end();
}

bool LinkReceiver::overflowed() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->overflowed;
}

boost::asio::awaitable<std::optional<OutgoingFrame>> LinkReceiver::next() {
    auto one = co_await next_batch(0);
    if (!one) co_return std::nullopt;
    co_return std::move(one->front());
}

boost::asio::awaitable<std::optional<std::vector<OutgoingFrame>>> LinkReceiver::next_batch(std::size_t max_bytes) {
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->frames.empty()) {
                std::vector<OutgoingFrame> batch;
                std::size_t bytes = 0;
                while (!state_->frames.empty()) {
                    const std::size_t size = state_->frames.front()->size();
                    // With max_bytes 64 and frames of 40, 20 and 10, the batch stops at 60. A
                    // first frame of 100 is still taken, alone.
                    if (!batch.empty() && bytes + size > max_bytes) break;
                    bytes += size;
                    batch.push_back(std::move(state_->frames.front()));
                    state_->frames.pop_front();
                }
                state_->queued_bytes -= bytes;
                co_return batch;
            }
            // Reached only with no frames left, so those queued before the last sender went are
            // still delivered.
            if (state_->closed || state_->senders == 0) co_return std::nullopt;
        }
        co_await state_->wake.wait();
    }
}

// Ordinary pushes set only wake and do not resume this wait. Frames may still be queued when it
// completes because the senders are gone.
boost::asio::awaitable<void> LinkReceiver::wait_ended() {
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed || state_->senders == 0) co_return;
        }
        co_await state_->ended.wait();
    }
}

OutgoingQueuePair make_outgoing_queue(boost::asio::any_io_executor executor, std::size_t cap_bytes) {
    auto state = std::make_shared<detail::OutgoingState>(executor, cap_bytes);
    // The sender is built first, raising the count to 1; zero senders would read as an ended
    // queue.
    return {LinkSender(state), LinkReceiver(state)};
}

}  // namespace quorl::network
