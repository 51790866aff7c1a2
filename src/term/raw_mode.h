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

// Emergency restore, safe in a signal handler (only tcsetattr and write): when a RawMode is
// active, puts its saved settings back; then, whether raw mode was active or not, writes the
// leave-alternate-screen sequence, the disable-mouse sequence and show-cursor to the output
// fd, stopping at the first failed write. Errors are ignored. Does nothing before the first
// RawMode was created.
void restore_terminal_now() noexcept;

}  // namespace quorl::term
