#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "tui/app.h"
#include "tui/client_hooks.h"

namespace quorl::tui {

// Period of the screen refresh.
inline constexpr std::chrono::milliseconds kTickPeriod{100};

// Where the screen reads keys and writes. The process's standard input and output by default;
// tests use a pseudo-terminal.
struct TerminalFds {
    int input = 0;
    int output = 1;
    bool ascii_only = false;  // the terminal is not UTF-8: write no byte above 0x7F
};

// When the tick after the one due at `due` is to be drawn, at `now`: a period later, or, when
// the loop was held up past that, a period from now, so missed ticks make no burst of frames.
std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point due,
                                                      std::chrono::steady_clock::time_point now);

// Runs the terminal client until the user quits (q, Ctrl+C) or input ends: raw mode, alternate
// screen with mouse capture, the fatal-error hook, the sync task (hooks.start_sync), the event
// reader and a 100 ms tick that copies the log buffer and draws. Keys are applied in arrival
// order at each tick, before the frame is drawn. Posts run beside the loop (PostQueue over
// hooks.post): a post that keeps its text puts it back into the empty input line at a tick, and
// a post that throws ends the loop with that error at the next tick. On every way out the terminal is restored
// (raw mode off, alternate screen left, mouse capture off, cursor shown); an error is rethrown
// after the restoration, the first error winning.
boost::asio::awaitable<void> run_event_loop(App& app, ClientHooks hooks, TerminalFds fds = {});

}  // namespace quorl::tui
