#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "term/event.h"
#include "tui/app.h"
#include "tui/client_hooks.h"

namespace quorl::tui {

// The status after a paste too long for the input line.
inline constexpr std::string_view kPasteCutStatus = "Paste cut to fit the input line";

// Whether the event loop goes on after a key.
enum class KeyResult { Continue, Quit };

// Applies one key press to `app`: Ctrl+C first (quit), then the Insert or the Normal table.
// Enter in Insert mode may run a command, which may post through `post`; its errors propagate.
boost::asio::awaitable<KeyResult> handle_key(App& app, const term::KeyEvent& key, const PostHandler& post);

// Puts pasted text into the input line at the cursor, line feeds included; nothing pasted runs a
// command or acts as a key. A paste in Normal mode switches to Insert mode first, since the user
// meant to type it. Text past kMaxInputBytes is left out and the status says so.
void handle_paste(App& app, const term::PasteEvent& paste);

}  // namespace quorl::tui
