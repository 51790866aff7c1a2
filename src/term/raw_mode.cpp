#include "term/raw_mode.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <string>

#include <fmt/format.h>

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

// A description of the output of our own, non-blocking, for the emergency writes: a signal
// handler that writes to a terminal which is not being read (stopped with Ctrl+S, a full pipe,
// a stuck pane) must not hang the process. Setting O_NONBLOCK on the shared description instead
// would change the shell's terminal too. -1 when none could be opened.
std::atomic<int> g_emergency_fd{-1};

// Writes what the output takes now; gives up rather than wait. Signal-safe (poll and write).
bool write_without_waiting(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1 || (p.revents & POLLOUT) == 0) return false;
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Closes the emergency output (signal-safe): it holds the output open, which a pipe's reader
// would wait on. Without it the emergency writes go to the output itself, still only when it
// takes them at once.
void close_emergency_output() noexcept {
    const int fd = g_emergency_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// Opens the private non-blocking description of `output_fd` (through /proc, which opens the
// same terminal or pipe anew) and makes it the emergency output while the screen is up.
void open_emergency_output(int output_fd) {
    const std::string path = fmt::format("/proc/self/fd/{}", output_fd);
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    close_emergency_output();
    g_emergency_fd.store(fd);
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
    open_emergency_output(output_fd);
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
    close_emergency_output();
    if (!g_active.exchange(false)) return;  // a signal handler already restored it
    if (::tcsetattr(fd_, TCSAFLUSH, &g_saved) != 0) throw_os_error(errno);
}

void restore_terminal_now() noexcept {
    const int saved_errno = errno;
    if (g_active.exchange(false)) ::tcsetattr(g_input_fd.load(), TCSANOW, &g_saved);
    const int own = g_emergency_fd.load();
    const int out = own >= 0 ? own : g_output_fd.load();
    if (out >= 0 && write_without_waiting(out, kLeaveAlternateScreen) &&
        write_without_waiting(out, kDisableMouseCapture) &&
        write_without_waiting(out, kDisableBracketedPaste)) {
        write_without_waiting(out, kShowCursor);
    }
    close_emergency_output();  // the screen is restored; a resume opens it again
    errno = saved_errno;
}

bool resume_raw_mode() {
    if (!g_wanted.load()) return false;
    // Whatever this process last set: the shell may have changed the modes while it was stopped.
    open_emergency_output(g_output_fd.load());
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
