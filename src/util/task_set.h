#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quorl {

// Tasks that can be ended together. Each task gets a cancellation signal of its own; cancel_all
// emits it on the task's executor (a signal is not thread-safe), so the task's current wait
// ends with operation_aborted and so does every later one. Owners stop their tasks through
// this, not by waiting for the last handle onto a queue to go.
class TaskSet : public std::enable_shared_from_this<TaskSet> {
public:
    using OnEnd = std::function<void(std::exception_ptr)>;

    static std::shared_ptr<TaskSet> make() { return std::shared_ptr<TaskSet>(new TaskSet); }

    // Starts `task` on `executor` (a strand, when the task needs one) and calls `on_end` with
    // its outcome there. After cancel_all nothing starts: returns false and drops the task.
    bool spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task, OnEnd on_end = {}) {
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        std::uint64_t id;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return false;
            id = next_id_++;
            live_.emplace(id, Entry{executor, signal});
        }
        auto slot = signal->slot();
        boost::asio::co_spawn(
            executor, std::move(task),
            boost::asio::bind_cancellation_slot(
                slot, [self = shared_from_this(), id, signal, on_end = std::move(on_end)](std::exception_ptr failure) {
                    self->forget(id);
                    if (on_end) on_end(failure);
                }));
        return true;
    }

    // Cancels every running task and refuses new ones. Returns at once; tasks end on their own
    // threads.
    void cancel_all() {
        std::map<std::uint64_t, Entry> live;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            live = live_;
        }
        for (auto& [id, entry] : live) {
            boost::asio::post(entry.executor, [signal = entry.signal] {
                signal->emit(boost::asio::cancellation_type::terminal);
            });
        }
    }

    bool cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    // Tasks started and not yet ended.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return live_.size();
    }

private:
    struct Entry {
        boost::asio::any_io_executor executor;
        std::shared_ptr<boost::asio::cancellation_signal> signal;
    };

    TaskSet() = default;

    void forget(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        live_.erase(id);
    }

    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Entry> live_;
};

}  // namespace quorl
