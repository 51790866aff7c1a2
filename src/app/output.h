#pragma once

#include <fmt/format.h>

#include <cstdio>

namespace quorl::app {

// A status line on standard output, flushed at once so that scripts and tests see it in order.
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stdout, "{}\n", fmt::format(format, std::forward<Args>(args)...));
    std::fflush(stdout);
}

// A status line on standard error.
template <class... Args>
void say_error(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stderr, "{}\n", fmt::format(format, std::forward<Args>(args)...));
    std::fflush(stderr);
}

}  // namespace quorl::app
