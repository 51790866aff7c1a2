#pragma once

namespace quorl::tui {

// Makes sure the terminal is put back when the program stops on an internal fatal error: wraps
// the previous std::terminate handler, restoring the terminal before running it. Installed once
// per process; later calls do nothing. Stays installed after the screen is closed. Signals are
// term::install_terminal_signal_handlers's.
void install_fatal_hook();

}  // namespace quorl::tui
