/*
 * Process forks a child with an environment put together in the parent, and a reader thread drains
 * its two pipes into a Capture that the waiting methods watch through one condition variable.
 * Object and thread share the Capture, so the thread can outlive the object. wait reaps the child
 * and sets status_, after which signal and the destructor leave the pid alone. TempHome supplies
 * the home with its offline torrc, and the last two functions search /proc for tor processes left
 * behind.
 */
#include "integration/support/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorl::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempHome::TempHome() {
    std::string pattern = (fs::temp_directory_path() / "quorl-home-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern is the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    std::ofstream(offline_torrc()) << "DisableNetwork 1\n";
}

TempHome::~TempHome() {
    std::error_code ignored;
    // With an error code, a failed removal does not throw out of the destructor.
    fs::remove_all(path_, ignored);
}

// The mutex guards out, err and closed. closed turns true when the reader stops, normally once
// both pipes have ended; no output is added after that.
struct Process::Capture {
    std::mutex mutex;
    std::condition_variable changed;
    std::string out;
    std::string err;
    bool closed = false;
    std::thread reader;
};

Process::Process(ProcessOptions options) : capture_(std::make_shared<Capture>()) {
    std::string tor_config = options.tor_config.value_or(options.home + "/offline.torrc");
    if (!fs::exists(tor_config)) throw std::runtime_error("QUORL_TOR_CONFIG file missing: " + tor_config);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // The child must not inherit these two from the test run; options.env, applied below, can
    // still set them.
    env.erase("QUORL_LOG");
    env.erase("JOURNAL_STREAM");
    env["HOME"] = options.home;
    env["QUORL_TOR_CONFIG"] = tor_config;
    for (auto& [k, v] : options.env) env[k] = v;

    int out[2], err[2];
    // O_CLOEXEC keeps these descriptors from passing through an exec; the dup2 copies in the child
    // lack the flag and survive. A write end leaked into another child would hold back the end of
    // file the reader waits for.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (options.stderr_is_journal) {
        struct stat stream {};
        // This write end becomes the child's descriptor 2, so the child finds the same device and
        // inode there.
        if (::fstat(err[1], &stream) != 0) throw std::runtime_error("fstat failed");
        env["JOURNAL_STREAM"] = std::to_string(stream.st_dev) + ":" + std::to_string(stream.st_ino);
    }

    // Built before the fork, since the child of a threaded process should not allocate memory. The
    // pointers refer into the string vectors, so each vector is filled completely before its
    // pointers are taken.
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings{options.binary};
    arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (options.open_files_limit) {
            rlimit limit{};
            if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
            // Capped at the hard limit, as a soft limit above it would be refused. A failure here
            // exits with 126, a failed exec with 127.
            limit.rlim_cur = std::min<rlim_t>(*options.open_files_limit, limit.rlim_max);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
        }
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The thread captures this shared pointer and not the Process, so it can keep running after a
    // detach.
    auto capture = capture_;
    int out_fd = out[0], err_fd = err[0];
    capture_->reader = std::thread([capture, out_fd, err_fd] {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        int open_count = 2;
        char buffer[4096];
        while (open_count > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                // poll skips an entry whose fd is -1. A hang-up also sets revents, so the read
                // below gets to see the end of file.
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_count;
                    continue;
                }
                std::lock_guard lock(capture->mutex);
                (i == 0 ? capture->out : capture->err).append(buffer, static_cast<std::size_t>(n));
                capture->changed.notify_all();
            }
        }
        std::lock_guard lock(capture->mutex);
        capture->closed = true;
        capture->changed.notify_all();
    });
}

Process::~Process() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    // Pipes close when the process and every child holding them are gone; a stray tor child
    // would hold them, so detach rather than block the test.
    if (capture_->reader.joinable()) {
        std::unique_lock lock(capture_->mutex);
        bool done = capture_->changed.wait_for(lock, 5s, [&] { return capture_->closed; });
        lock.unlock();
        if (done) capture_->reader.join();
        else capture_->reader.detach();
    }
}

void Process::signal(int signo) {
    if (!status_) ::kill(pid_, signo);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status;
        // Polled before the deadline is checked, so even a zero timeout notices a child that has
        // already ended.
        pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            // A child killed by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    // Let the reader take the last output.
    std::unique_lock lock(capture_->mutex);
    // Bounded, because a surviving grandchild can hold the pipes open; the status is returned
    // either way.
    capture_->changed.wait_for(lock, 2s, [&] { return capture_->closed; });
    return status_;
}

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(capture_->mutex);
    // The text is searched for again after the wait, because closed also ends it when the text
    // never came.
    return capture_->changed.wait_for(lock, timeout, [&] {
        return capture_->out.find(text) != std::string::npos || capture_->closed;
    }) && capture_->out.find(text) != std::string::npos;
}

std::string Process::out() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->out;
}

std::string Process::err() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->err;
}

std::vector<std::string> Process::out_lines() const {
    std::vector<std::string> lines;
    // Works on a copy taken under the lock; a last line without its newline yet is included.
    std::istringstream in(out());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<pid_t> tor_processes_under(const std::string& path) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (command != "tor") continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        // The arguments are separated by NUL bytes, which the string keeps, so the search covers
        // the whole command line.
        std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        // A zombie has an empty command line: it no longer runs.
        if (args.find(path) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

std::vector<pid_t> wait_no_tor_under(const std::string& path, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = tor_processes_under(path);
        // Looks at least once, even with a zero timeout; an empty result means no tor was found.
        if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace quorl::testing
