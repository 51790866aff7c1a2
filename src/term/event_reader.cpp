/*
 * Turns terminal input and window resizes into events on a background thread and lets one
 * coroutine consume them. The thread polls the terminal and a private pipe; the SIGWINCH handler
 * and the destructor write bytes to that pipe to interrupt the poll. Decoded events go into a
 * bounded queue whose mutex also guards the stop flag: a full queue blocks the thread, and taking
 * an event releases it. Shutdown must set the flag, wake the thread and join it before the pipe is
 * closed.
 */
#include "term/event_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "term/control.h"
#include "term/key_decoder.h"
#include "term/os_error.h"
#include "util/error.h"
#include "util/wake_signal.h"

namespace quorl::term {

namespace {

constexpr char kResizeByte = 'w';
constexpr char kStopByte = 'q';
constexpr std::size_t kReadChunkBytes = 4096;

// Write end of the live reader's wake-up pipe, for the SIGWINCH handler.
std::atomic<int> g_resize_pipe{-1};

// A signal handler may not lock or allocate, so this one just writes a byte and leaves the size
// query to run(). errno is put back because the signal can land between a failed call and the
// check of its errno.
extern "C" void on_sigwinch(int) {
    const int saved_errno = errno;
    int fd = g_resize_pipe.load();
    if (fd >= 0) {
        char byte = kResizeByte;
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);  // a full pipe already holds a wake-up
    }
    errno = saved_errno;
}

bool is_final(const Event& e) {
    return std::holds_alternative<EndEvent>(e) || std::holds_alternative<ErrorEvent>(e);
}

}  // namespace

// Owned jointly by the reader, its thread and a suspended next(). The mutex guards events and
// stopping; the descriptors are set before the thread starts and are not changed afterwards.
struct EventReader::State {
    explicit State(boost::asio::any_io_executor executor) : wake(std::move(executor)) {}

    std::mutex mutex;
    std::condition_variable space;
    std::deque<Event> events;
    bool stopping = false;
    WakeSignal wake;

    int fd = -1;
    int pipe_read = -1;
    int pipe_write = -1;
    struct sigaction previous_action {};
    std::thread thread;

    // Queues one event, waiting while the queue is full. False when the reader is stopping.
    bool push(Event e) {
        {
            std::unique_lock lock(mutex);
            space.wait(lock, [&] { return stopping || events.size() < kMaxQueuedEvents; });
            if (stopping) return false;
            events.push_back(std::move(e));
        }
        wake.set();
        return true;
    }

    bool push_all(std::vector<Event>& batch) {
        for (Event& e : batch) {
            if (!push(std::move(e))) return false;
        }
        batch.clear();
        return true;
    }

    bool is_stopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void run() {
        KeyDecoder decoder;
        std::vector<Event> batch;
        char buffer[kReadChunkBytes];
        pollfd fds[2] = {{fd, POLLIN, 0}, {pipe_read, POLLIN, 0}};
        for (;;) {
            // An open paste waits longer than a lone ESC: its bytes must not turn into keys.
            const int timeout = decoder.in_paste()       ? static_cast<int>(kPasteIdleEnd.count())
                                : decoder.has_pending() ? static_cast<int>(kEscapeWait.count())
                                                        : -1;
            fds[0].revents = fds[1].revents = 0;
            int ready = ::poll(fds, 2, timeout);
            if (is_stopping()) return;
            if (ready < 0) {
                if (errno == EINTR) continue;
                int error = errno;
                decoder.flush(batch);
                if (push_all(batch)) push(ErrorEvent{os_error_text(error)});
                return;
            }
            if (ready == 0) {  // the wait after an unfinished sequence ran out
                decoder.flush(batch);
                if (!push_all(batch)) return;
                continue;
            }
            if (fds[1].revents & POLLIN) {
                bool resized = false;
                ssize_t n;
                // The pipe is non-blocking, so this ends with EAGAIN once it is empty. Draining it
                // merges a burst of signals into one ResizeEvent, and the stop byte needs no
                // handling because the flag carries that request.
                while ((n = ::read(pipe_read, buffer, sizeof buffer)) > 0) {
                    for (ssize_t i = 0; i < n; ++i) resized |= buffer[i] == kResizeByte;
                }
                if (is_stopping()) return;
                if (resized) {
                    try {
                        Size size = terminal_size(fd);
                        if (!push(ResizeEvent{size.width, size.height})) return;
                    } catch (const Error&) {
                        // Not a terminal any more: the read below reports what happened.
                    }
                }
            }
            // A hang-up or error can come without POLLIN. Reading anyway yields the end or the
            // errno; without it poll would return at once again and again.
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)), batch);
                    if (!push_all(batch)) return;
                    continue;
                }
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                int error = n < 0 ? errno : 0;
                // Held bytes go out first, so an ESC typed just before the end still precedes the
                // final event.
                decoder.flush(batch);
                if (!push_all(batch)) return;
                push(error == 0 ? Event{EndEvent{}} : Event{ErrorEvent{os_error_text(error)}});
                return;
            }
        }
    }
};

EventReader::EventReader(boost::asio::any_io_executor executor, int fd)
    : state_(std::make_shared<State>(std::move(executor))) {
    State& s = *state_;
    s.fd = fd;
    int pipe_fds[2];
    // A throwing constructor skips the destructor, so each later failure below undoes its own
    // steps by hand.
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw_os_error(errno);
    s.pipe_read = pipe_fds[0];
    s.pipe_write = pipe_fds[1];

    g_resize_pipe.store(s.pipe_write);
    struct sigaction action {};
    action.sa_handler = on_sigwinch;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGWINCH, &action, &s.previous_action) != 0) {
        int error = errno;
        g_resize_pipe.store(-1);
        ::close(s.pipe_read);
        ::close(s.pipe_write);
        throw_os_error(error);
    }
    try {
        s.thread = std::thread([state = state_] { state->run(); });
    } catch (const std::system_error& e) {
        ::sigaction(SIGWINCH, &s.previous_action, nullptr);
        g_resize_pipe.store(-1);
        ::close(s.pipe_read);
        ::close(s.pipe_write);
        throw Error::system(e.what());
    }
}

EventReader::~EventReader() {
    State& s = *state_;
    {
        // Changing the flag under the lock keeps push() from testing it, missing the notify and
        // then sleeping for good.
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    // The thread may be blocked in either of two places: this frees a push() on a full queue, and
    // the pipe byte below frees the poll.
    s.space.notify_all();
    char byte = kStopByte;
    [[maybe_unused]] ssize_t n = ::write(s.pipe_write, &byte, 1);  // a full pipe wakes it as well
    // Joined before the pipe is closed, because run() polls and reads it until it returns.
    s.thread.join();
    ::sigaction(SIGWINCH, &s.previous_action, nullptr);
    g_resize_pipe.store(-1);
    ::close(s.pipe_read);
    ::close(s.pipe_write);
}

namespace {

std::optional<Event> take(EventReader::State& s) {
    std::optional<Event> e;
    {
        std::lock_guard lock(s.mutex);
        if (s.events.empty()) return std::nullopt;
        e = s.events.front();
        if (is_final(*e)) return e;  // stays, so every later call sees the end too
        s.events.pop_front();
    }
    s.space.notify_one();
    return e;
}

}  // namespace

std::optional<Event> EventReader::try_next() {
    return take(*state_);
}

boost::asio::awaitable<Event> EventReader::next() {
    // A local handle: the state outlives this reader while the wait is suspended.
    std::shared_ptr<State> state = state_;
    for (;;) {
        // The queue is tested before each wait, so events queued together are handed out without
        // waiting, and a wake-up that finds the queue empty just waits again.
        if (auto e = take(*state)) co_return std::move(*e);
        co_await state->wake.wait();
    }
}

}  // namespace quorl::term
