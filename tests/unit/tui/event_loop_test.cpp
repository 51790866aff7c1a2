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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
                             std::string(term::kDisableBracketedPaste) + std::string(term::kShowCursor);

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

// Pasted lines reach the input line through the real reader and decoder; none is run as a
// command or read as a key, and the paste's own Enter does not post.
TEST(EventLoop, APasteIsTextEvenWhenItReadsAsCommandsAndKeys) {
    Pty pty;
    App app;
    std::vector<std::string> posted;
    ClientHooks hooks{[&](std::string text) -> boost::asio::awaitable<PostOutcome> {
                          posted.push_back(text);
                          co_return PostOutcome::Posted;
                      },
                      [] {}};
    app.messages->replace(std::vector<data::Message>(2));
    LoopRun run(app, hooks, pty.fds());
    ASSERT_TRUE(pty.wait_for("Quorl - Decentralized"));
    EXPECT_NE(pty.output().find("\x1b[?2004h"), std::string::npos) << "bracketed paste on";
    pty.type("\x1b[200~post hi\rq\r");
    pty.type("c\x1b[201~");  // the end arrives in a read of its own
    EXPECT_TRUE(pty.wait_for("INSERT"));  // the changed cells of the input box's title
    pty.type("\x03");  // Ctrl+C
    run.join();
    EXPECT_FALSE(run.failure);
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(app.input, "post hi\nq\nc");
    EXPECT_EQ(app.messages->size(), 2u);
    ASSERT_TRUE(pty.wait_for(kRestore));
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

// Runs the loop on a thread of its own and, like the real client's exit, abandons whatever
// else is still running on its io_context once the loop has returned.
struct AbandoningRun {
    std::thread thread;
    std::exception_ptr failure;
    std::atomic<bool> done{false};

    AbandoningRun(App& app, ClientHooks hooks, TerminalFds fds) {
        thread = std::thread([this, &app, hooks = std::move(hooks), fds]() mutable {
            boost::asio::io_context io;
            boost::asio::co_spawn(io, run_event_loop(app, std::move(hooks), fds), [&](std::exception_ptr e) {
                failure = e;
                done = true;
                io.stop();
            });
            io.run();
        });
    }
    // Waits a bounded time for the loop to end.
    bool ended() {
        for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return done;
    }
    ~AbandoningRun() {
        if (thread.joinable()) thread.join();
    }
};

TEST(EventLoop, APendingPostHoldsUpNoKeyNoFrameAndNoQuit) {
    Pty pty;
    App app;
    ClientHooks hooks{[](std::string) -> boost::asio::awaitable<PostOutcome> {
                          // A post to nodes that never answer.
                          boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                                          std::chrono::hours(24));
                          co_await never.async_wait(boost::asio::use_awaitable);
                          co_return PostOutcome::Posted;
                      },
                      [] {}};
    AbandoningRun run(app, hooks, pty.fds());
    ASSERT_TRUE(pty.wait_for("Quorl - Decentralized"));
    pty.type("ipost into the void\r");
    EXPECT_TRUE(pty.wait_for("Posting..."));
    pty.type("ipost me too\r");
    // The screen writes only changed cells, and the narrow Stats pane wraps the status: its
    // new last word.
    EXPECT_TRUE(pty.wait_for("waiting)"));
    // Keys are read and frames drawn meanwhile: the help window opens.
    pty.type("h");
    EXPECT_TRUE(pty.wait_for("Quorl Help"));
    pty.type("q");
    ASSERT_TRUE(run.ended());
    EXPECT_FALSE(run.failure);
    ASSERT_TRUE(pty.wait_for(kRestore));
    const std::string out = pty.output();
    EXPECT_EQ(out.substr(out.size() - kRestore.size()), kRestore);
    EXPECT_TRUE(pty.settings_restored());
}

TEST(EventLoop, AFailedPostPutsItsTextBackOnceTheInputLineIsEmpty) {
    Pty pty;
    App app;
    ClientHooks hooks{[&app](std::string text) -> boost::asio::awaitable<PostOutcome> {
                          std::unique_lock lock(app.status->mutex);
                          app.status->text = "Failed: " + text;
                          co_return PostOutcome::KeepInput;
                      },
                      [] {}};
    AbandoningRun run(app, hooks, pty.fds());
    ASSERT_TRUE(pty.wait_for("Quorl - Decentralized"));
    pty.type("ipost again\r");
    EXPECT_TRUE(pty.wait_for("Failed: again"));
    pty.type("q");
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(app.input, "post again");
    EXPECT_EQ(app.cursor, app.input.size());
    EXPECT_EQ(app.mode, InputMode::Normal);  // the mode stays as the user has it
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
