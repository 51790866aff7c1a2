#pragma once

#include <boost/asio/awaitable.hpp>

#include "term/event.h"
#include "tui/app.h"
#include "tui/client_hooks.h"

namespace quorl::tui {

// Whether the event loop goes on after a key.
enum class KeyResult { Continue, Quit };

// Applies one key press to `app`: Ctrl+C first (quit), then the Insert or the Normal table.
// Enter in Insert mode may run a command, which may post through `post`; its errors propagate.
boost::asio::awaitable<KeyResult> handle_key(App& app, const term::KeyEvent& key, const PostHandler& post);

}  // namespace quorl::tui
