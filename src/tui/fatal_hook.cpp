/*
 * Wraps the std::terminate handler so that the terminal is restored before the earlier handler
 * runs.
 */
#include "tui/fatal_hook.h"

#include <cstdlib>
#include <exception>
#include <mutex>

#include "term/raw_mode.h"

namespace quorl::tui {

namespace {

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void restoring_terminate() {
    term::restore_terminal_now();
    if (previous_terminate != nullptr) previous_terminate();
    // Reached without an earlier handler, or if that one returns: a terminate handler must not.
    std::abort();
}

}  // namespace

void install_fatal_hook() {
    static std::once_flag once;
    std::call_once(once, [] { previous_terminate = std::set_terminate(restoring_terminate); });
}

}  // namespace quorl::tui
