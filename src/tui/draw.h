#pragma once

#include <string_view>

#include "term/frame.h"
#include "term/text.h"
#include "tui/app.h"
#include "tui/draw_cache.h"

namespace quorl::tui {

// Pane texts and titles.
inline constexpr std::string_view kTitleText = "Quorl - Decentralized Privacy-Focused Messaging";
inline constexpr std::string_view kNoMessages = "No messages yet...";
inline constexpr std::string_view kNoLogs = "No logs yet...";
inline constexpr std::string_view kAuthorName = "Anonymous";
// After the author's name on one's own posts.
inline constexpr const char* kOwnPostMark = " (you)";

// The input box's title: the mode, what Enter does, and while a post is typed its size.
inline constexpr std::string_view kNormalInputTitle = "Input [NORMAL] - 'i' then post <text> + Enter to send, 'h' help, 'q' quit";
inline constexpr std::string_view kInsertInputTitle = "Input [INSERT] - post <text> + Enter sends, \\+Enter new line, Esc to stop";

// The input box's title for the current mode, hint and input.
term::Line input_title(const App& app);

// Every content line of a message starts with this bar, so a message's own blank lines or a
// line reading "Anonymous:" can never pass for the start of another message.
inline constexpr std::string_view kMessageGutter = "│ ";
inline constexpr std::size_t kMessageGutterColumns = 2;

// Draws the whole screen: title, Messages, Stats, Logs, input and the help window on top. Sets
// the cursor position in Insert mode. Clamps the two scroll offsets and stores them back.
void draw(term::Frame& frame, App& app, DrawCache& cache);

// The same without keeping anything between frames (tests compare the two).
void draw(term::Frame& frame, App& app);

}  // namespace quorl::tui
