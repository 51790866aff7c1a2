#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "util/queue.h"

namespace quorl {

// A one-shot reply channel: the asker keeps the receiver and hands the sender to the answerer.
// If the sender is dropped without a value, the receiver gets nothing.
template <class T>
class OneShotSender {
public:
    explicit OneShotSender(QueueSender<T> sender) : sender_(std::move(sender)) {}
    // Delivers the value; false when the asker is gone or a value was already sent.
    bool send(T value) {
        if (!sender_.valid()) return false;
        bool ok = sender_.send(std::move(value));
        sender_ = QueueSender<T>();
        return ok;
    }

private:
    QueueSender<T> sender_;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(QueueReceiver<T> receiver) : receiver_(std::move(receiver)) {}
    boost::asio::awaitable<std::optional<T>> receive() { return receiver_.receive(); }

private:
    QueueReceiver<T> receiver_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(boost::asio::any_io_executor executor) {
    auto [sender, receiver] = make_queue<T>(executor);
    return {OneShotSender<T>(std::move(sender)), OneShotReceiver<T>(std::move(receiver))};
}

}  // namespace quorl
