#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorl::testing {

// A temporary HOME for one test, removed at the end. It holds `offline.torrc` (DisableNetwork 1),
// the QUORL_TOR_CONFIG that every process started from here gets unless a test names another.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& path() const { return path_; }
    std::string quorl_dir() const { return path_ + "/.quorl"; }
    std::string offline_torrc() const { return path_ + "/offline.torrc"; }

private:
    std::string path_;
};

struct ProcessOptions {
    std::vector<std::string> args;             // after the binary
    std::string home;                          // HOME; required
    std::optional<std::string> tor_config;     // QUORL_TOR_CONFIG; default: "<home>/offline.torrc"
    std::map<std::string, std::string> env;    // further variables (QUORL_LOG, ...)
    std::optional<std::size_t> open_files_limit;  // soft RLIMIT_NOFILE set in the child before exec
    // JOURNAL_STREAM names the child's standard error (its device and inode), as systemd sets it
    // for a service whose output goes to the journal.
    bool stderr_is_journal = false;
    std::string binary = QUORL_BINARY;

    // quorl with `args` under `home`, offline tor.
    static ProcessOptions quorl(const std::string& home, std::vector<std::string> args,
                                std::optional<std::string> tor_config = std::nullopt) {
        ProcessOptions options;
        options.args = std::move(args);
        options.home = home;
        options.tor_config = std::move(tor_config);
        return options;
    }
};

// A running quorl process with captured standard output and error. The destructor kills it
// (SIGKILL) if it still runs and reaps it.
class Process {
public:
    // Starts the process. QUORL_TOR_CONFIG is always set, so no tor it starts can reach the
    // public Tor network. Throws std::runtime_error when the tor config file does not exist.
    explicit Process(ProcessOptions options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signo);

    // Waits for the exit; the wait status decoded as an exit code (128+signal when killed),
    // or nothing after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    // Waits until standard output contains `text`; false after `timeout` or at exit without it.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);

    std::string out() const;
    std::string err() const;
    std::vector<std::string> out_lines() const;

private:
    struct Capture;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::shared_ptr<Capture> capture_;
};

// PIDs of live tor processes whose command line mentions `path` (a test's HOME or directory).
std::vector<pid_t> tor_processes_under(const std::string& path);

// Waits up to `timeout` for every tor under `path` to be gone; returns those that remain.
std::vector<pid_t> wait_no_tor_under(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace quorl::testing
