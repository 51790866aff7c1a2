/*
 * Sends fixed escape sequences to a terminal descriptor and reads its size from the kernel. Each
 * sequence goes through write_all, so an OS failure surfaces as an exception.
 */
#include "term/control.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "term/os_error.h"

namespace quorl::term {

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        // A zero return makes no progress and sets no errno, so EIO is raised instead of looping
        // forever.
        if (n == 0) throw_os_error(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void enter_screen(int fd) {
    write_all(fd, kEnterSequence);
}

void leave_screen(int fd) {
    write_all(fd, kLeaveAlternateScreen);
    write_all(fd, kDisableMouseCapture);
    write_all(fd, kDisableBracketedPaste);
}

void show_cursor(int fd) {
    write_all(fd, kShowCursor);
}

Size terminal_size(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) throw_os_error(errno);
    return {ws.ws_col, ws.ws_row};
}

}  // namespace quorl::term
