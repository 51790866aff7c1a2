#pragma once

namespace quorl::term {

// Raw mode on a terminal for as long as it lives: no line buffering, no echo, no signal keys,
// no output processing, 8-bit bytes. The previous settings are restored on destruction, by
// restore(), or by restore_terminal_now() from a signal handler or fatal-error hook. Only one
// may be active at a time.
class RawMode {
  public:
    // Saves the settings of `fd` and switches it to raw mode; `output_fd` is where
    // restore_terminal_now() writes. Throws quorl::Error (system) on failure.
    explicit RawMode(int fd = 0, int output_fd = 1);
    ~RawMode();
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

    // Puts the saved settings back (once). Throws quorl::Error (system) on failure.
    void restore();

  private:
    int fd_;
    bool active_;
};

// After the process was stopped and continued (the stop restored the terminal): puts the raw
// settings back when a RawMode is still active. False when none is. Throws quorl::Error
// (system) when the terminal refuses them.
bool resume_raw_mode();

// Leaves the full screen: raw mode off, the alternate screen left, mouse capture off, the
// cursor shown. Every step is tried; the first error is rethrown at the end.
void leave_full_screen(RawMode& raw, int output);

// Emergency restore, safe in a signal handler (only tcsetattr, poll and write): when a RawMode
// is active, puts its saved settings back; then, whether raw mode was active or not, writes the
// leave-alternate-screen sequence, the disable-mouse and disable-paste sequences and
// show-cursor to the output, stopping at the first write that fails. It never waits on the
// output: the writes go through a non-blocking description of its own, and what the output
// does not take at once is not written. Errors are ignored. Does nothing before the first
// RawMode was created.
void restore_terminal_now() noexcept;

}  // namespace quorl::term
