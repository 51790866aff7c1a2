#include "tui/event_loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "support/run_async.h"
#include "term/control.h"
#include "util/error.h"

namespace quorl::tui {
namespace {

// A pseudo-terminal: the loop runs on the slave side, the test types into and reads the master.
class Pty {
public:
    Pty() {
        winsize size{};
        size.ws_col = 100;
        size.ws_row = 30;
        if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
        tcgetattr(slave_, &initial_);
        reader_ = std::thread([this] {
            char chunk[4096];
            while (!stop_) {
                pollfd p{master_, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                ssize_t n = read(master_, chunk, sizeof chunk);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                output_.append(chunk, static_cast<std::size_t>(n));
            }
        });
    }
    ~Pty() {
        stop_ = true;
        reader_.join();
        close(master_);
        close(slave_);
    }

    TerminalFds fds() const { return {slave_, slave_}; }
    void type(std::string_view keys) { (void)!write(master_, keys.data(), keys.size()); }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    bool wait_for(std::string_view text) {
        for (int i = 0; i < 200; ++i) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    bool settings_restored() const {
        termios now{};
        tcgetattr(slave_, &now);
        return now.c_lflag == initial_.c_lflag && now.c_iflag == initial_.c_iflag && now.c_oflag == initial_.c_oflag;
    }
    termios initial() const { return initial_; }
    bool raw_now() const {
        termios now{};
        tcgetattr(slave_, &now);
        return (now.c_lflag & (ICANON | ECHO | ISIG)) == 0;
    }

private:
    int master_ = -1, slave_ = -1;
    termios initial_{};
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string output_;
};

// Runs the loop on a thread of its own; the result is the loop's error, if any.
struct LoopRun {
    std::thread thread;
    std::exception_ptr failure;
    std::atomic<bool> done{false};

    LoopRun(App& app, ClientHooks hooks, TerminalFds fds) {
        thread = std::thread([this, &app, hooks = std::move(hooks), fds]() mutable {
            try {
                testing::run_async(run_event_loop(app, std::move(hooks), fds));
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        });
    }
    void join() { thread.join(); }
};

const std::string kRestore = std::string(term::kLeaveAlternateScreen) + std::string(term::kDisableMouseCapture) +
                             std::string(term::kShowCursor);

TEST(EventLoop, SetsUpDrawsAppliesKeysAndRestoresOnQ) {
    Pty pty;
    App app;
    int syncs = 0;
    std::vector<std::string> posted;
    ClientHooks hooks{[&](std::string text) -> boost::asio::awaitable<PostOutcome> {
                          posted.push_back(text);
                          co_return PostOutcome::Posted;
                      },
                      [&] { ++syncs; }};
    app.log_buffer->try_append({"INFO", "t", "copied"});
    LoopRun run(app, hooks, pty.fds());
    ASSERT_TRUE(pty.wait_for("Quorl - Decentralized Privacy-Focused Messaging"));
    EXPECT_TRUE(pty.raw_now());
    ASSERT_TRUE(pty.wait_for("copied"));  // the tick copied the log buffer
    EXPECT_EQ(pty.output().rfind(term::kEnterSequence, 0), 0u) << "alternate screen and mouse capture first";

    pty.type("ipost hi\r");
    pty.type("q");
    run.join();
    EXPECT_FALSE(run.failure);
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(posted, std::vector<std::string>{"hi"});
    ASSERT_TRUE(pty.wait_for(kRestore));
    const std::string out = pty.output();
    ASSERT_GE(out.size(), kRestore.size());
    EXPECT_EQ(out.substr(out.size() - kRestore.size()), kRestore);
    EXPECT_TRUE(pty.settings_restored());
}

TEST(EventLoop, APostErrorEndsTheLoopWithThatErrorAfterRestoringTheTerminal) {
    Pty pty;
    App app;
    ClientHooks hooks{[](std::string) -> boost::asio::awaitable<PostOutcome> {
                          throw Error::text("Tor client task has shut down");
                          co_return PostOutcome::Posted;
                      },
                      [] {}};
    LoopRun run(app, hooks, pty.fds());
    ASSERT_TRUE(pty.wait_for("Quorl - Decentralized"));
    pty.type("ipost x\r");
    run.join();
    ASSERT_TRUE(run.failure);
    try {
        std::rethrow_exception(run.failure);
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Tor client task has shut down");
    }
    ASSERT_TRUE(pty.wait_for(kRestore));
    const std::string out = pty.output();
    EXPECT_EQ(out.substr(out.size() - kRestore.size()), kRestore);
    EXPECT_TRUE(pty.settings_restored());
}

TEST(EventLoop, AFailingSyncStartIsReturnedAfterRestoringTheTerminal) {
    Pty pty;
    App app;
    ClientHooks hooks{[](std::string) -> boost::asio::awaitable<PostOutcome> { co_return PostOutcome::Posted; },
                      [] { throw Error::text("no runtime"); }};
    LoopRun run(app, hooks, pty.fds());
    run.join();
    ASSERT_TRUE(run.failure);
    ASSERT_TRUE(pty.wait_for(kRestore));
    const std::string out = pty.output();
    EXPECT_EQ(out.rfind(term::kEnterSequence, 0), 0u);
    EXPECT_EQ(out.substr(out.size() - kRestore.size()), kRestore);
    EXPECT_TRUE(pty.settings_restored());
}

// After a stop the shell had the terminal, in its own modes and on its own screen: on SIGCONT
// the loop sets raw mode, the alternate screen and mouse capture up again and repaints it all.
TEST(EventLoop, AContinuedClientSetsTheScreenUpAgainAndRepaintsEverything) {
    Pty pty;
    App app;
    ClientHooks hooks{[](std::string) -> boost::asio::awaitable<PostOutcome> { co_return PostOutcome::Posted; },
                      [] {}};
    LoopRun run(app, hooks, pty.fds());
    ASSERT_TRUE(pty.wait_for("Quorl - Decentralized Privacy-Focused Messaging"));
    ASSERT_TRUE(pty.wait_for("yet..."));
    // What a shell does while the client is stopped: its own terminal modes back.
    termios cooked = pty.initial();
    tcsetattr(pty.fds().input, TCSANOW, &cooked);
    ASSERT_FALSE(pty.raw_now());
    const std::size_t mark = pty.output().size();

    kill(getpid(), SIGCONT);
    auto after_mark = [&] { return pty.output().substr(mark); };
    for (int i = 0; i < 200 && after_mark().find("Input [NORMAL]") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::string repaint = after_mark();
    const auto enter = repaint.find(term::kEnterSequence);
    ASSERT_NE(enter, std::string::npos);
    EXPECT_NE(repaint.find("\x1b[2J", enter), std::string::npos) << "the screen is cleared, then drawn whole";
    EXPECT_NE(repaint.find("Quorl - Decentralized Privacy-Focused Messaging", enter), std::string::npos);
    EXPECT_NE(repaint.find("yet...", enter), std::string::npos);
    EXPECT_TRUE(pty.raw_now());

    pty.type("q");
    run.join();
    EXPECT_FALSE(run.failure);
    EXPECT_TRUE(pty.settings_restored());
}

}  // namespace
}  // namespace quorl::tui
