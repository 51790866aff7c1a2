/*
 * Runs a program as a child process with its output on a pipe, and later ends and reaps it.
 * spawn_tor learns through a second pipe whether exec worked, so its caller gets either a started
 * child or an exception. The pid it returns is what terminate_and_reap_pid takes: that asks the
 * child to end, waits, then forces it.
 */
#include "tor/tor_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <thread>

#include "util/error.h"

namespace quorl::tor {

using namespace std::chrono_literals;

namespace {

// How long tor may take to end after SIGTERM before it gets SIGKILL.
constexpr auto kTermGrace = 5s;

}  // namespace

SpawnedTor spawn_tor(const std::string& binary, const std::vector<std::string>& args) {
    // Built before the fork, since allocating memory is not async-signal-safe in the child. The
    // pointers borrow from `binary` and `args`.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    int output[2];
    int status_pipe[2];
    if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(status_pipe, O_CLOEXEC) != 0) {
        throw Error::system(fmt::format("cannot create a pipe for tor: {}", std::strerror(errno)));
    }
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(output[0]); ::close(output[1]); ::close(status_pipe[0]); ::close(status_pipe[1]);
        if (devnull >= 0) ::close(devnull);
        throw Error::system(fmt::format("cannot start tor: {}", std::strerror(err)));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Had the parent ended before prctl ran, no death signal would come; a changed parent pid
        // shows that case.
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execvp(argv[0], argv.data());
        int err = errno;
        ssize_t ignored = ::write(status_pipe[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::close(output[1]);
    ::close(status_pipe[1]);
    if (devnull >= 0) ::close(devnull);
    int err = 0;
    ssize_t n;
    // A successful exec closes the write end, so read gives 0 bytes; a failed one delivers the
    // child's errno. Our own copy of that end must be closed before this, or the read would never
    // return.
    do {
        n = ::read(status_pipe[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        ::close(output[0]);
        int status;
        ::waitpid(pid, &status, 0);
        throw Error::system(fmt::format("cannot run {}: {}", binary, std::strerror(err)));
    }
    return SpawnedTor{pid, output[0]};
}

// Polls first, so a child that has already ended is reaped without a signal. If waitpid fails, the
// first value is -1 and the status means nothing: compare it with `pid` before using the status.
std::pair<pid_t, int> terminate_and_reap_pid(pid_t pid) noexcept {
    int status = 0;
    pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == 0) {
        ::kill(pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + kTermGrace;
        while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        if (reaped == 0) {
            ::kill(pid, SIGKILL);
            while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
            }
        }
    }
    return {reaped, status};
}


}  // namespace quorl::tor
