#pragma once

#include <fmt/format.h>

#include <cstdio>

#include "util/inert_text.h"

namespace quorl::app {

// A status line on standard output, flushed at once so that scripts and tests see it in order.
// Its values may come from outside (a node's answer, a peer's address): the whole line passes
// the one gate for outside text before it reaches the terminal.
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stdout, "{}\n", inert_text(fmt::format(format, std::forward<Args>(args)...)));
    std::fflush(stdout);
}

// A status line on standard error, through the same gate.
template <class... Args>
void say_error(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stderr, "{}\n", inert_text(fmt::format(format, std::forward<Args>(args)...)));
    std::fflush(stderr);
}

}  // namespace quorl::app
