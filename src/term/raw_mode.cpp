#include "term/raw_mode.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <string>

#include "term/control.h"
#include "term/os_error.h"
#include "util/error.h"

namespace quorl::term {

namespace {

// The saved settings live in static storage so that restore_terminal_now() can reach them
// from a signal handler without locks or allocation. `g_active` is set only after the copy
// is complete and cleared before it may change.
termios g_saved{};
termios g_raw{};
std::atomic<int> g_input_fd{-1};
std::atomic<int> g_output_fd{-1};
std::atomic<bool> g_active{false};
// A RawMode lives and has not been restored by its owner: after a stop, raw mode comes back.
std::atomic<bool> g_wanted{false};

bool write_fully(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

RawMode::RawMode(int fd, int output_fd) : fd_(fd), active_(false) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) throw_os_error(errno);
    termios raw = saved;
    // The same settings as cfmakeraw, spelled out: no input translation or flow control, no
    // output processing, no echo, no canonical lines, no signal keys, 8-bit characters.
    raw.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;

    g_active.store(false);
    g_wanted.store(false);
    g_saved = saved;
    g_raw = raw;
    g_input_fd.store(fd);
    g_output_fd.store(output_fd);
    g_active.store(true);
    if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
        int error = errno;
        g_active.store(false);
        throw_os_error(error);
    }
    g_wanted.store(true);
    active_ = true;
}

RawMode::~RawMode() {
    try {
        restore();
    } catch (const Error&) {
        // Nothing more can be done for a terminal that refuses its settings.
    }
}

void RawMode::restore() {
    if (!active_) return;
    active_ = false;
    g_wanted.store(false);
    if (!g_active.exchange(false)) return;  // a signal handler already restored it
    if (::tcsetattr(fd_, TCSAFLUSH, &g_saved) != 0) throw_os_error(errno);
}

void restore_terminal_now() noexcept {
    const int saved_errno = errno;
    if (g_active.exchange(false)) ::tcsetattr(g_input_fd.load(), TCSANOW, &g_saved);
    const int out = g_output_fd.load();
    if (out >= 0 && write_fully(out, kLeaveAlternateScreen) &&
        write_fully(out, kDisableMouseCapture)) {
        write_fully(out, kShowCursor);
    }
    errno = saved_errno;
}

bool resume_raw_mode() {
    if (!g_wanted.load()) return false;
    // Whatever this process last set: the shell may have changed the modes while it was stopped.
    g_active.store(true);
    if (::tcsetattr(g_input_fd.load(), TCSAFLUSH, &g_raw) != 0) {
        int error = errno;
        g_active.store(false);
        throw_os_error(error);
    }
    return true;
}

void leave_full_screen(RawMode& raw, int output) {
    std::exception_ptr first;
    auto attempt = [&](auto step) {
        try {
            step();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    };
    attempt([&] { raw.restore(); });
    attempt([&] { leave_screen(output); });
    attempt([&] { show_cursor(output); });
    if (first) std::rethrow_exception(first);
}

}  // namespace quorl::term
