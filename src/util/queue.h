#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/wake_signal.h"

namespace quorl {

namespace detail {

template <class T>
struct QueueState {
    explicit QueueState(boost::asio::any_io_executor executor) : wake(executor) {}
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 0;
    bool closed = false;
    quorl::WakeSignal wake;
};

}  // namespace detail

template <class T>
class QueueReceiver;

// Sending side of an unbounded multi-producer, single-consumer queue. Copies share the queue;
// when the last sender is gone the queue closes and the receiver sees the end after the items.
template <class T>
class QueueSender {
public:
    QueueSender() = default;
    QueueSender(const QueueSender& other) : state_(other.state_) { retain(); }
    QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~QueueSender() { release(); }

    // Enqueues an item; false when the receiver is gone. Never blocks.
    bool send(T item) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return false;
            state_->items.push_back(std::move(item));
        }
        state_->wake.set();
        return true;
    }

    bool valid() const { return static_cast<bool>(state_); }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(boost::asio::any_io_executor);

    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
        retain();
    }
    void retain() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->wake.set();
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

// Receiving side: one consumer awaits items in order.
template <class T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            state_->items.clear();
        }
        // Senders may outlive this receiver's io_context; they must not signal into it.
        state_->wake.close();
    }

    // The next item, or nothing once every sender is gone and the queue is drained.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            if (auto item = try_receive()) co_return item;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->items.empty() && state_->senders == 0) co_return std::nullopt;
            }
            co_await state_->wake.wait();
        }
    }

    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }

    // Takes out the oldest queued item that `pred` accepts, ahead of older ones it does not;
    // the others keep their order. Nothing when no queued item matches.
    template <class Pred>
    std::optional<T> try_receive_first(Pred pred) {
        std::lock_guard lock(state_->mutex);
        for (auto it = state_->items.begin(); it != state_->items.end(); ++it) {
            if (!pred(std::as_const(*it))) continue;
            T item = std::move(*it);
            state_->items.erase(it);
            return item;
        }
        return std::nullopt;
    }

    // Whether some queued item is one `pred` accepts.
    template <class Pred>
    bool any_queued(Pred pred) const {
        std::lock_guard lock(state_->mutex);
        for (const auto& item : state_->items)
            if (pred(item)) return true;
        return false;
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(boost::asio::any_io_executor);

    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(boost::asio::any_io_executor executor) {
    auto state = std::make_shared<detail::QueueState<T>>(executor);
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace quorl
