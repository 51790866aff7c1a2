/*
 * Sends posts one after another from a coroutine that exists while there is work. enqueue() adds a
 * post and starts drain() if none is running; drain() takes posts from the front until the queue
 * is empty or a post has thrown. Kept input lines and the first error wait under the mutex for the
 * event loop to collect. The mutex is never held while a post is being sent.
 */
#include "tui/post_queue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <shared_mutex>
#include <utility>

#include "util/log.h"

namespace quorl::tui {

namespace asio = boost::asio;

PostQueue::PostQueue(asio::any_io_executor executor, PostHandler send, std::shared_ptr<StatusText> status)
    : executor_(std::move(executor)), send_(std::move(send)), status_(std::move(status)) {}

void PostQueue::set_status(std::string text) {
    status_->set(text);
}

std::string PostQueue::with_note(const std::string& note, std::string status) {
    return note.empty() ? status : note + "; " + status;
}

PostOutcome PostQueue::enqueue(std::string text, std::string input_line, std::string note) {
    // The note is moved into the queue below, but the status still needs it.
    const std::string shown_note = note;
    std::size_t ahead = 0;
    bool start = false;
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.size() >= kMaxWaitingPosts) {
            ahead = waiting_.size();
            refused = true;
        } else {
            ahead = waiting_.size() + (sending_ ? 1 : 0);
            waiting_.push_back({std::move(text), std::move(input_line), std::move(note)});
            // Claiming sending_ under the same lock as the push keeps two callers from both
            // starting a drain.
            start = !sending_;
            sending_ = true;
        }
    }
    if (refused) {
        set_status(fmt::format(kPostQueueFullStatus, ahead));
        log::target(log::kClientEvents).warn("Post not queued: {} posts already waiting", ahead);
        return PostOutcome::KeepInput;
    }
    if (start) {
        set_status(with_note(shown_note, kPostingStatus));
        // The captured pointer keeps the queue alive until drain() ends, so a PostQueue must be
        // owned by a shared_ptr.
        auto self = shared_from_this();
        auto run = [self]() -> asio::awaitable<void> { co_await self->drain(); };
        asio::co_spawn(executor_, std::move(run), asio::detached);
    } else {
        set_status(with_note(shown_note, fmt::format(kPostingWaitingStatus, ahead)));
        log::target(log::kClientEvents).info("Post waits its turn: {} ahead of it", ahead);
    }
    return PostOutcome::Posted;
}

asio::awaitable<void> PostQueue::drain() {
    for (;;) {
        Post post;
        std::size_t behind = 0;
        {
            std::lock_guard lock(mutex_);
            // Clearing sending_ under the lock that saw the empty queue matters: otherwise a post
            // added in between would count on a drain that is about to end. After a failure,
            // waiting posts stay unsent.
            if (waiting_.empty() || failure_) {
                sending_ = false;
                co_return;
            }
            post = std::move(waiting_.front());
            waiting_.pop_front();
            behind = waiting_.size();
        }
        set_status(with_note(post.note, behind == 0 ? std::string(kPostingStatus)
                                                    : fmt::format(kPostingWaitingStatus, behind)));
        std::exception_ptr thrown;
        PostOutcome outcome = PostOutcome::Posted;
        // The detached spawn would discard an exception, so it is caught here and kept for
        // failure().
        try {
            outcome = co_await send_(post.text);
        } catch (...) {
            thrown = std::current_exception();
        }
        // A sent post that was cut keeps saying so once "Posting..." is gone.
        if (!thrown && outcome == PostOutcome::Posted && !post.note.empty()) set_status(post.note);
        std::lock_guard lock(mutex_);
        if (thrown && !failure_) failure_ = thrown;
        if (!thrown && outcome == PostOutcome::KeepInput) {
            // Nine lines at most: the eight that may wait plus the one being sent.
            if (returned_.size() >= kMaxWaitingPosts + 1) {
                // Only when the input line stays busy through many failed posts; the text is
                // still in the log so that it is not lost without a trace.
                log::target(log::kClientEvents).warn("Kept post text dropped: {}", returned_.front());
                returned_.pop_front();
            }
            returned_.push_back(std::move(post.input_line));
        }
    }
}

// Hands out a line once, oldest first; the caller owns it from then on.
std::optional<std::string> PostQueue::take_returned() {
    std::lock_guard lock(mutex_);
    if (returned_.empty()) return std::nullopt;
    std::string line = std::move(returned_.front());
    returned_.pop_front();
    return line;
}

std::exception_ptr PostQueue::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

std::size_t PostQueue::pending() const {
    std::lock_guard lock(mutex_);
    return waiting_.size() + (sending_ ? 1 : 0);
}

}  // namespace quorl::tui
