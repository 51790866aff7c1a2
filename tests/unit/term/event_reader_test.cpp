/*
 * Runs the reader against real file descriptors and checks the events that next() hands out for
 * input bytes, end of input, a window size change and a failing read. The tests create an
 * EventReader inside a coroutine on the executor that run_async drives, so reader and awaits share
 * one io_context. The descriptors are opened outside the coroutine and outlive the reader.
 */
#include "term/event_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/run_async.h"
#include "term/key_decoder.h"

namespace quorl::term {
namespace {

namespace asio = boost::asio;
using quorl::testing::run_async;

// Owns both ends. close_write sets its descriptor to -1, so a test can close early to signal the
// end of input and the destructor does not close that number again.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        close_write();
        ::close(fds[0]);
    }
    void write(std::string_view bytes) const {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_write() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

TEST(EventReader, DeliversKeysThenTheEndForever) {
    Pipe pipe;
    // The mouse report counts from one, so 3;4 is expected as column 2, row 3.
    pipe.write("a\x1b[A\x1b[<0;3;4M");
    pipe.close_write();
    std::vector<Event> events = run_async([&]() -> asio::awaitable<std::vector<Event>> {
        EventReader reader(co_await asio::this_coro::executor, pipe.fds[0]);
        std::vector<Event> out;
        // Three inputs need three calls; the other two show that the end is repeated, not reported
        // once.
        for (int i = 0; i < 5; ++i) out.push_back(co_await reader.next());
        co_return out;
    }());
    EXPECT_EQ(events, (std::vector<Event>{KeyEvent::ch('a'), KeyEvent::key(KeyCode::Up),
                                          MouseEvent{MouseKind::Down, MouseButton::Left, 2, 3, 0},
                                          EndEvent{}, EndEvent{}}));
}

TEST(EventReader, LoneEscArrivesAfterTheWait) {
    Pipe pipe;
    auto [event, waited] =
        run_async([&]() -> asio::awaitable<std::pair<Event, std::chrono::milliseconds>> {
            EventReader reader(co_await asio::this_coro::executor, pipe.fds[0]);
            // Taken before the write, so the measured time covers the whole wait and cannot come
            // out shorter than it.
            auto start = std::chrono::steady_clock::now();
            pipe.write("\x1b");
            Event e = co_await reader.next();
            co_return std::pair{e, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)};
        }());
    EXPECT_EQ(event, Event{KeyEvent::key(KeyCode::Esc)});
    EXPECT_GE(waited, kEscapeWait);  // it did wait for a possible sequence
}

TEST(EventReader, AFloodOfInputIsDeliveredInOrderWithoutLoss) {
    Pipe pipe;
    // Three times the queue's bound, so the events cannot all be queued at once.
    const int count = static_cast<int>(kMaxQueuedEvents) * 3;
    int delivered = run_async([&]() -> asio::awaitable<int> {
        EventReader reader(co_await asio::this_coro::executor, pipe.fds[0]);
        // A write to a full pipe blocks. On the coroutine's own thread that would also stop the
        // reader that has to empty the pipe.
        std::thread writer([&] {
            for (int i = 0; i < count; ++i)
                pipe.write(std::string(1, static_cast<char>('a' + i % 26)));
            pipe.close_write();
        });
        int n = 0;
        for (;;) {
            Event e = co_await reader.next();
            if (std::holds_alternative<EndEvent>(e)) break;
            // The expected letter follows from the number of events received, so one lost or
            // swapped event shows up here.
            EXPECT_EQ(e, Event{KeyEvent::ch(U'a' + n % 26)});
            ++n;
        }
        // The end arrives only after the writer has closed its end, so this join does not wait for
        // further reads.
        writer.join();
        co_return n;
    }());
    EXPECT_EQ(delivered, count);
}

TEST(EventReader, WindowSizeChangeBecomesAResizeEvent) {
    int master = -1, slave = -1;
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    Event event = run_async([&]() -> asio::awaitable<Event> {
        // The reader must exist before the signal is raised: SIGWINCH is ignored by default and
        // would leave nothing to read. It is raised by hand because the new pty is not this
        // process's controlling terminal, so resizing it does not signal the test.
        EventReader reader(co_await asio::this_coro::executor, slave);
        winsize bigger{};
        bigger.ws_col = 132;
        bigger.ws_row = 43;
        ::ioctl(master, TIOCSWINSZ, &bigger);
        ::raise(SIGWINCH);
        co_return co_await reader.next();
    }());
    EXPECT_EQ(event, (Event{ResizeEvent{132, 43}}));
    ::close(master);
    ::close(slave);
}

TEST(EventReader, ReadErrorIsAnEvent) {
    int directory = ::open("/", O_RDONLY | O_DIRECTORY);  // always "ready", but reading it fails
    ASSERT_GE(directory, 0);
    auto [first, second] = run_async([&]() -> asio::awaitable<std::pair<Event, Event>> {
        EventReader reader(co_await asio::this_coro::executor, directory);
        Event a = co_await reader.next();
        Event b = co_await reader.next();
        co_return std::pair{a, b};
    }());
    ::close(directory);
    EXPECT_EQ(first, (Event{ErrorEvent{"Is a directory (os error 21)"}}));
    // The failure is repeated on the next call, as the end of input is.
    EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace quorl::term
