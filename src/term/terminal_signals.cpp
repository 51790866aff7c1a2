#include "term/terminal_signals.h"

#include <atomic>
#include <csignal>
#include <mutex>

#include "term/raw_mode.h"

namespace quorl::term {

namespace {

std::atomic<bool> g_continued{false};

extern "C" void restoring_signal_handler(int signal) {
    restore_terminal_now();
    // SA_RESETHAND put the default action back: raising again ends the process as the signal would.
    std::raise(signal);
}

extern "C" void continued_handler(int) { g_continued.store(true); }

struct sigaction g_stop_action {};

extern "C" void stop_handler(int) {
    restore_terminal_now();
    // Stop as the signal would have stopped us: the default action, raised while not blocked
    // (SA_NODEFER), takes effect before raise returns; we run on once continued.
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, nullptr);
    std::raise(SIGTSTP);
    sigaction(SIGTSTP, &g_stop_action, nullptr);
    g_continued.store(true);
}

constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void install_unless_ignored(int signal, const struct sigaction& action) {
    struct sigaction old {};
    sigaction(signal, nullptr, &old);
    if (old.sa_handler == SIG_IGN) return;
    sigaction(signal, &action, nullptr);
}

}  // namespace

void install_terminal_signal_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction ending {};
        ending.sa_handler = restoring_signal_handler;
        sigemptyset(&ending.sa_mask);
        ending.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
        for (int signal : kEndingSignals) install_unless_ignored(signal, ending);

        g_stop_action.sa_handler = stop_handler;
        sigemptyset(&g_stop_action.sa_mask);
        g_stop_action.sa_flags = static_cast<int>(SA_NODEFER | SA_RESTART);
        install_unless_ignored(SIGTSTP, g_stop_action);

        struct sigaction continued {};
        continued.sa_handler = continued_handler;
        sigemptyset(&continued.sa_mask);
        continued.sa_flags = SA_RESTART;
        sigaction(SIGCONT, &continued, nullptr);
    });
}

bool take_continued() noexcept { return g_continued.exchange(false); }

}  // namespace quorl::term
