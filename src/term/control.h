#pragma once

#include <string_view>

#include "term/rect.h"

namespace quorl::term {

// Alternate screen on, then mouse capture on: modes 1000, 1002, 1003, 1015, 1006, in that order;
// then bracketed paste (2004), so a paste arrives marked as text instead of as keys.
inline constexpr std::string_view kEnterSequence =
    "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h\x1b[?2004h";
// Alternate screen off.
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
// Mouse capture off: modes 1006, 1015, 1003, 1002, 1000, in that order.
inline constexpr std::string_view kDisableMouseCapture =
    "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
// Bracketed paste off: the shell gets plain pastes back.
inline constexpr std::string_view kDisableBracketedPaste = "\x1b[?2004l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";

// Writes all of `bytes` to `fd` (retrying short writes and EINTR). Throws quorl::Error
// (system) on failure. The fd is unbuffered, so a completed write is flushed.
void write_all(int fd, std::string_view bytes);

// Enters the alternate screen and enables mouse capture in one write.
void enter_screen(int fd);
// Leaves the alternate screen, then disables mouse capture and bracketed paste (three writes;
// none is tried after one failed).
void leave_screen(int fd);
// Shows the cursor.
void show_cursor(int fd);

// The size of the terminal on `fd` (TIOCGWINSZ). Throws quorl::Error (system) on failure.
Size terminal_size(int fd);

}  // namespace quorl::term
