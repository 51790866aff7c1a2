#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tui/app.h"
#include "tui/client_hooks.h"

namespace quorl::tui {

// Posts that may wait behind the one being sent; one more is refused with its text kept.
inline constexpr std::size_t kMaxWaitingPosts = 8;
// The status while a post is being sent, and while others wait behind it ({} is their number).
inline constexpr const char* kPostingStatus = "Posting...";
inline constexpr const char* kPostingWaitingStatus = "Posting... ({} more waiting)";
// The status when a post is refused because kMaxWaitingPosts already wait.
inline constexpr const char* kPostQueueFullStatus = "Post not queued: {} posts already waiting";

// Runs posts beside the event loop, one at a time in the order they were typed, so that keys,
// ticks and quitting never wait on the network. The loop hands a post over and goes on; a post
// that comes back as KeepInput returns its input line for the loop to put back; a post that
// throws leaves its error for the loop to end with. Safe to use from any thread.
class PostQueue : public std::enable_shared_from_this<PostQueue> {
public:
    PostQueue(boost::asio::any_io_executor executor, PostHandler send, std::shared_ptr<StatusText> status);

    // Takes `text` (typed as `input_line`): sends it now, or after the posts before it, and says
    // so in the status (and the log when it waits). Posted when taken; KeepInput, with the status
    // saying why, when kMaxWaitingPosts already wait.
    // A `note` (the post was cut) stays in front of its posting status and is the status once it
    // is sent, so the "Posting..." of the same tick cannot hide it.
    PostOutcome enqueue(std::string text, std::string input_line, std::string note = {});

    // The input line of the oldest post that failed and asked to keep its text, if any.
    std::optional<std::string> take_returned();
    // The first error a post threw, if any; the loop ends with it.
    std::exception_ptr failure() const;
    // Posts being sent or waiting.
    std::size_t pending() const;

private:
    struct Post {
        std::string text;
        std::string input_line;
        std::string note;
    };
    boost::asio::awaitable<void> drain();
    void set_status(std::string text);
    // `status` with the post's note in front, if it has one.
    static std::string with_note(const std::string& note, std::string status);

    boost::asio::any_io_executor executor_;
    PostHandler send_;
    std::shared_ptr<StatusText> status_;

    mutable std::mutex mutex_;
    std::deque<Post> waiting_;
    bool sending_ = false;
    std::deque<std::string> returned_;
    std::exception_ptr failure_;
};

}  // namespace quorl::tui
