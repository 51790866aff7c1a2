#pragma once

#include <array>
#include <string_view>

namespace quorl::tui {

// The help window's 33 lines; the first is the heading.
inline constexpr std::array<std::string_view, 33> kHelpLines = {
    "Quorl Help",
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
    "  Enter     - Send command/message",
    "  Shift+Enter - Insert newline",
    "  \\+Enter   - Insert newline (backslash+enter)",
    "  \u2190/\u2192       - Move cursor",
    "  \u2191/\u2193       - Move cursor up/down lines",
    "  Home/End  - Start/end of line",
    "  Del/Bksp  - Delete characters",
    "",
    "Commands (in input mode):",
    "  help    - Show this help",
    "  msgs    - Load sample messages",
    "  logs    - Focus logs pane",
    "  clear   - Clear messages and logs",
    "  quit    - Exit application",
    "",
    "General:",
    "  h       - Toggle this help",
    "  q       - Quit application",
    "  c       - Clear all data",
    "",
    "Press 'h' to close this help",
};

}  // namespace quorl::tui
