#pragma once

namespace quorl::tui {

// Makes sure the terminal is put back however the process ends while the screen is up: wraps
// the previous std::terminate handler, and on SIGTERM, SIGHUP, SIGINT, SIGQUIT and the crash
// signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) restores the terminal and then lets the
// signal take its default course, so the exit status is the signal's. Installed once per
// process; later calls do nothing. Stays installed after the screen is closed.
void install_fatal_hook();

}  // namespace quorl::tui
