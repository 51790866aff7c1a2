#pragma once

namespace quorl::term {

// Signal handlers that keep the terminal usable however the process is stopped or ended while
// a full screen is up. Installed once per process (later calls do nothing) and kept after the
// screen is closed; a signal the process was told to ignore (nohup) stays ignored.
// - SIGTERM, SIGHUP, SIGINT, SIGQUIT and the crash signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
//   SIGABRT): the terminal is restored (restore_terminal_now), then the signal takes its
//   default course, so the exit status is the signal's.
// - SIGTSTP: the terminal is restored and the process stops, leaving the shell a sane
//   terminal. SIGCONT (after that stop, or after a SIGSTOP that cannot be caught): the
//   process notes that it was continued, and the next Terminal::draw sets the screen up again
//   and repaints all of it.
void install_terminal_signal_handlers();

// True once for each continuation since the last call.
bool take_continued() noexcept;

}  // namespace quorl::term
