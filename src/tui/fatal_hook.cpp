#include "tui/fatal_hook.h"

#include <csignal>
#include <exception>
#include <mutex>

#include "term/raw_mode.h"

namespace quorl::tui {

namespace {

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void restoring_terminate() {
    term::restore_terminal_now();
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

extern "C" void restoring_signal_handler(int signal) {
    term::restore_terminal_now();
    // SA_RESETHAND put the default action back: raising again ends the process as the signal would.
    std::raise(signal);
}

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

}  // namespace

void install_fatal_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        previous_terminate = std::set_terminate(restoring_terminate);
        struct sigaction action {};
        action.sa_handler = restoring_signal_handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
        for (int signal : kSignals) {
            struct sigaction old {};
            sigaction(signal, nullptr, &old);
            // A signal the process was told to ignore (nohup) stays ignored.
            if (old.sa_handler == SIG_IGN) continue;
            sigaction(signal, &action, nullptr);
        }
    });
}

}  // namespace quorl::tui
