/*
 * Runs the terminal control code against real kernel objects: pipes capture the exact bytes
 * written, and a pseudo-terminal supplies a window size and line settings that can be read back.
 * The raw mode tests take the settings beforehand and compare them after the guard's scope ends,
 * after an emergency restore and after an explicit one. The last test draws on the slave end and
 * reads the result from the master.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "term/control.h"
#include "term/raw_mode.h"
#include "term/terminal.h"
#include "util/error.h"

namespace quorl::term {
namespace {

// Owns both ends of a pseudo-terminal of 100 columns by 30 rows, the size the tests expect to be
// reported.
struct Pty {
    Pty() {
        winsize size{};
        size.ws_col = 100;
        size.ws_row = 30;
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
    termios settings() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(slave, &t), 0);
        return t;
    }
    int master = -1;
    int slave = -1;
};

// Reads until end of file or an error. A pipe's write end must therefore be closed first, and a
// pty master must be non-blocking, or the last read would wait forever.
std::string drain(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(TerminalControl, ScreenSequencesAreExactAndInOrder) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    enter_screen(fds[1]);
    leave_screen(fds[1]);
    show_cursor(fds[1]);
    ::close(fds[1]);
    // Mouse modes go off in the reverse of the order they came on, after the alternate screen has
    // been left.
    EXPECT_EQ(drain(fds[0]),
              "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h\x1b[?2004h"
              "\x1b[?1049l"
              "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l"
              "\x1b[?2004l"
              "\x1b[?25h");
    ::close(fds[0]);
}

TEST(TerminalControl, WriteFailureIsAnError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::signal(SIGPIPE, SIG_IGN);
    // With no reader left, the write would raise SIGPIPE and end the test process; with the signal
    // ignored it fails with an error code instead.
    EXPECT_THROW(enter_screen(fds[1]), Error);
    ::close(fds[1]);
}

TEST(TerminalControl, SizeComesFromTheTerminal) {
    Pty pty;
    EXPECT_EQ(terminal_size(pty.slave), (Size{100, 30}));
    // A pipe has no window size to ask for.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_THROW(terminal_size(fds[0]), Error);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(TerminalControl, RawModeIsSetAndRestored) {
    Pty pty;
    const termios before = pty.settings();
    // If the terminal did not start in line mode, the checks below could pass without RawMode
    // doing anything.
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
        // The inner scope ends the guard's life, so the later comparison tests its destructor.
        RawMode raw(pty.slave, pty.slave);
        termios t = pty.settings();
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
        EXPECT_FALSE(t.c_iflag & (ICRNL | IXON));
        EXPECT_FALSE(t.c_oflag & OPOST);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    }
    termios after = pty.settings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST(TerminalControl, EmergencyRestorePutsSettingsBackAndLeavesTheScreen) {
    Pty pty;
    const termios before = pty.settings();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Settings belong to the pty but output goes to the pipe, which lets the restore bytes be read
    // on their own.
    RawMode raw(pty.slave, out[1]);
    restore_terminal_now();
    EXPECT_EQ(pty.settings().c_lflag, before.c_lflag);
    ::close(out[1]);
    EXPECT_EQ(drain(out[0]), std::string(kLeaveAlternateScreen) + std::string(kDisableMouseCapture) +
                                 std::string(kDisableBracketedPaste) + std::string(kShowCursor));
    ::close(out[0]);
    raw.restore();  // already restored: nothing more happens
    EXPECT_EQ(pty.settings().c_lflag, before.c_lflag);
}

// A signal handler restores the terminal; an output nobody reads (a full pipe here, a terminal
// stopped with Ctrl+S in life) must not hang it. The restore runs in a child that an alarm
// ends if it ever waits.
TEST(TerminalControl, EmergencyRestoreNeverWaitsOnAFullOutput) {
    Pty pty;
    const termios before = pty.settings();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(out[1], block.data(), block.size()) > 0) {
    }
    // Near the limit a 4096-byte block may be refused while some room remains; single bytes use
    // that up.
    while (::write(out[1], "x", 1) > 0) {
    }
    // The process's own description blocks again, as a terminal's does.
    ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) & ~O_NONBLOCK);
    // Created before the fork so that the child inherits the raw mode state it has to restore.
    RawMode raw(pty.slave, out[1]);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // `_exit` ends the child without running destructors or the rest of the test run.
    if (child == 0) {
        ::alarm(20);
        restore_terminal_now();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by the alarm has not exited normally, so WIFEXITED is false for it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the restore hung on the full output";
    // The child changed only its own copy of the process memory, so here `raw` still counts as
    // active.
    raw.restore();
    EXPECT_EQ(pty.settings().c_lflag, before.c_lflag);
    ::close(out[0]);
    ::close(out[1]);
}

TEST(TerminalControl, TerminalDrawsToItsDescriptorAndFollowsResizes) {
    Pty pty;
    // Non-blocking, so that draining ends once the pending output has been read.
    int flags = ::fcntl(pty.master, F_GETFL);
    ::fcntl(pty.master, F_SETFL, flags | O_NONBLOCK);
    Terminal terminal(pty.slave);
    EXPECT_EQ(terminal.size(), (Size{100, 30}));
    terminal.draw([](Frame& f) { f.buffer().set_string(0, 0, "hello", Style{}); });
    EXPECT_NE(drain(pty.master).find("hello"), std::string::npos);
    terminal.draw([](Frame& f) { f.buffer().set_string(0, 0, "hello", Style{}); });
    EXPECT_EQ(drain(pty.master), "");  // nothing changed, nothing written
    winsize smaller{};
    smaller.ws_col = 40;
    smaller.ws_row = 10;
    ::ioctl(pty.master, TIOCSWINSZ, &smaller);
    // The new size was set on the master only, and no resize call is made: draw has to notice it
    // by itself.
    terminal.draw([](Frame& f) {
        EXPECT_EQ(f.area(), (Rect{0, 0, 40, 10}));
        f.buffer().set_string(0, 0, "hello", Style{});
    });
    EXPECT_NE(drain(pty.master).find("\x1b[2J"), std::string::npos);  // a resize redraws everything
}

}  // namespace
}  // namespace quorl::term
