#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

namespace quorl::tui {

// What a finished post means for the input line.
enum class PostOutcome {
    Posted,     // the command is done: input emptied, Normal mode
    KeepInput,  // the post failed and was reported (logged); input, cursor and mode stay for a retry
};

// Posts `text` (never empty: the `post` command handles that case itself). The event loop runs
// it beside itself, one post at a time (PostQueue), and goes on with keys and frames meanwhile;
// a KeepInput outcome puts the text back into the input line. Throwing ends the event loop with
// that error, after the terminal has been restored.
using PostHandler = std::function<boost::asio::awaitable<PostOutcome>(std::string text)>;

// Starts the background synchronisation task. Called once, after the terminal is set up and
// before the first event is read; the task is not cancelled when the loop ends. Throwing ends
// the event loop with that error.
using SyncStarter = std::function<void()>;

// How the event loop reaches the rest of the client. The terminal start-up builds these around
// the Tor client sender and the App's message list; tests pass fakes.
struct ClientHooks {
    PostHandler post;
    SyncStarter start_sync;
};

}  // namespace quorl::tui
