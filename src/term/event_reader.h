#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "term/event.h"

namespace quorl::term {

// Events waiting for the consumer; the reader thread stops reading the terminal while the
// queue is full, so a flood of input cannot grow memory.
inline constexpr std::size_t kMaxQueuedEvents = 1024;

// Reads terminal events on a thread of its own and hands them to one coroutine. Bytes from
// `fd` go through the KeyDecoder (with the kEscapeWait for a lone ESC, kPasteIdleEnd in a paste); SIGWINCH becomes a
// ResizeEvent with the size of `fd`. End of input and read errors become EndEvent and
// ErrorEvent, after which the thread stops. Only one EventReader may exist at a time (it owns
// the process's SIGWINCH action while it lives).
class EventReader {
  public:
    // Starts the thread. `fd` is not owned. Throws quorl::Error (system) when the thread, the
    // wake-up pipe or the signal action cannot be set up.
    EventReader(boost::asio::any_io_executor executor, int fd);
    // Stops and joins the thread and puts the previous SIGWINCH action back.
    ~EventReader();
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

    // The next event, in arrival order. After EndEvent or ErrorEvent, that same event again.
    boost::asio::awaitable<Event> next();
    // The next event if one is ready.
    std::optional<Event> try_next();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quorl::term
