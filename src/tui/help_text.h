#pragma once

#include <array>
#include <string_view>

namespace quorl::tui {

// The help window's lines; the first is the heading. What a newcomer needs most comes first:
// a small terminal shows only the top of the window.
inline constexpr std::array<std::string_view, 33> kHelpLines = {
    "Quorl Help",
    "To post: i, then type post <your text>, then Enter",
    "",
    "Navigation:",
    "  i       - Enter input mode",
    "  ESC     - Exit input mode",
    "  m       - Focus messages pane",
    "  l       - Focus logs pane",
    "  \u2191/\u2193     - Scroll line by line",
    "  PgUp/PgDn - Scroll by 10 lines",
    "  Home/End - Jump to start/end",
    "",
    "Input Mode:",
    "  Enter     - Run the command (post <text> sends)",
    "  \\+Enter   - Insert newline (backslash+enter)",
    "  \u2190\u2192\u2191\u2193      - Move cursor",
    "  Home/End  - Start/end of line",
    "  Del/Bksp  - Delete characters",
    "",
    "Commands (in input mode):",
    "  post [+N] <text> - Send; +N: more work",
    "  help    - Show this help",
    "  msgs    - Focus messages pane",
    "  logs    - Focus logs pane",
    "  clear   - Clear messages and logs until they refill",
    "  quit    - Exit application",
    "",
    "General:",
    "  h       - Toggle this help",
    "  q       - Quit application",
    "  c       - Clear both panes until they refill",
    "  Ctrl+Z  - Suspend (fg brings it back)",
    "Press 'h' to close this help",
};

}  // namespace quorl::tui
