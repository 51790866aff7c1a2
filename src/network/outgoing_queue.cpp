/*
 * Carries frames from any number of LinkSender copies to a LinkReceiver through a shared state
 * guarded by its mutex. push appends and signals, next takes frames in order, and the queue ends
 * when the last sender goes, the receiver closes, or a push would exceed the byte cap. Signals are
 * sent after the mutex is released, and a waiter checks the state again in a loop after waking.
 */
#include "network/outgoing_queue.h"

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

// The moved-from sender is left without a state, so the sender count stays right without taking
// the lock.
LinkSender::LinkSender(LinkSender&& other) noexcept : state_(std::move(other.state_)) {}

// The parameter is already a counted sender; the swap hands it the old state, which its destructor
// releases, possibly ending the old queue.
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
    if (!state_) return PushResult::Closed;
    PushResult result = PushResult::Queued;
    {
        std::lock_guard lock(state_->mutex);
        // Tested before closed, because an overflow sets both flags and later pushes still report
        // Overflow.
        if (state_->overflowed) return PushResult::Overflow;
        if (state_->closed) return PushResult::Closed;
        // A frame that exactly fills the cap is accepted: with a cap of 100 and 80 queued, 20 more
        // bytes fit, while 21 discard the whole queue and close it.
        if (state_->queued_bytes + frame->size() > state_->cap_bytes) {
            state_->overflowed = true;
            state_->closed = true;
            state_->frames.clear();
            state_->queued_bytes = 0;
            result = PushResult::Overflow;
        } else {
            state_->queued_bytes += frame->size();
            state_->frames.push_back(std::move(frame));
        }
    }
    if (result == PushResult::Overflow) {
        state_->signal_end();
    } else {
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
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->frames.empty()) {
                OutgoingFrame frame = std::move(state_->frames.front());
                state_->frames.pop_front();
                state_->queued_bytes -= frame->size();
                co_return frame;
            }
            // Frames are checked first, so those left by departed senders are still delivered;
            // close and overflow clear them, so nothing follows either.
            if (state_->closed || state_->senders == 0) co_return std::nullopt;
        }
        co_await state_->wake.wait();
    }
}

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
    return {LinkSender(state), LinkReceiver(state)};
}

}  // namespace quorl::network
