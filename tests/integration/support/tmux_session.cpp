/*
 * Runs a program under a private tmux server and observes it from outside. The constructor creates
 * a temporary directory for the server's socket, the recorded output and the exit status, then
 * starts the session. Screen queries and key input each run a short tmux client through tmux(),
 * while raw_output() and exit_status() just read files that shells inside the session write. The
 * destructor kills the server before it removes the directory they share.
 */
#include "integration/support/tmux_session.h"

#include <fstream>
#include <iterator>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace quorl::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Single quotes protect everything but a single quote, so that one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'. Empty text becomes '', which still counts
// as an argument.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

TmuxSession::TmuxSession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         int columns, int rows) {
    std::string pattern = (fs::temp_directory_path() / "quorl-tmux-XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, so `pattern` holds the created path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    socket_ = directory_ + "/tmux.sock";

    // Not exec'd: the shell writes the program's status where exit_status() reads it. tmux 3.3
    // loses a pane's status now and then when the terminal's end reaches it before the child's.
    std::string command = "env";
    // Words are quoted here for the pane's shell, and tmux() quotes the finished command again for
    // popen's shell; each shell strips one layer.
    for (const auto& [name, value] : env) command += " " + shell_quote(name + "=" + value);
    for (const auto& arg : argv) command += " " + shell_quote(arg);
    command += "; echo $? > " + shell_quote(directory_ + "/exit_status");
    // The lone ";" arguments separate tmux commands, so one client call creates the session, keeps
    // the pane after exit and starts the recording.
    tmux({"new-session", "-d", "-s", "main", "-x", std::to_string(columns), "-y", std::to_string(rows),
          command, ";", "set-option", "-w", "-t", "main", "remain-on-exit", "on", ";", "pipe-pane", "-t", "main",
          "-o", "cat >> " + shell_quote(directory_ + "/raw_output")});
}

TmuxSession::~TmuxSession() {
    try {
        // This throws when the server is already gone, and an exception must not leave a
        // destructor.
        tmux({"kill-server"});
    } catch (...) {
    }
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

std::string TmuxSession::tmux(const std::vector<std::string>& args) const {
    // An empty configuration and an own socket keep the user's tmux settings and sessions out of
    // the test.
    std::string command = "tmux -f /dev/null -S " + shell_quote(socket_);
    for (const auto& arg : args) command += " " + shell_quote(arg);
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // The output was read to its end first, so tmux cannot be stuck on a full pipe while pclose
    // waits for it.
    int status = ::pclose(pipe);
    if (status != 0) throw std::runtime_error("tmux " + (args.empty() ? std::string() : args[0]) + " failed: " + out);
    return out;
}

std::string TmuxSession::screen() const { return tmux({"capture-pane", "-p", "-t", "main"}); }

std::string TmuxSession::saved_screen() const {
    try {
        return tmux({"capture-pane", "-p", "-a", "-t", "main"});
    } catch (const std::exception&) {
        return {};  // no alternate screen
    }
}

void TmuxSession::keys(const std::vector<std::string>& names) const {
    std::vector<std::string> args{"send-keys", "-t", "main"};
    args.insert(args.end(), names.begin(), names.end());
    tmux(args);
}

// With -l, "Enter" is typed as five letters instead of pressing the key.
void TmuxSession::type(const std::string& text) const { tmux({"send-keys", "-t", "main", "-l", text}); }

// The screen is read before the clock, so even a zero timeout gets one look.
bool TmuxSession::wait_for(const std::string& text, std::chrono::milliseconds timeout, bool saved) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string shown = saved ? saved_screen() : screen();
        if (shown.find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(200ms);
    }
}

bool TmuxSession::alternate_screen_on() const {
    // tmux prints the flag with a newline, so only the start of the output is compared.
    return tmux({"display-message", "-p", "-t", "main", "#{alternate_on}"}).rfind("1", 0) == 0;
}

std::string TmuxSession::pane_title() const {
    std::string title = tmux({"display-message", "-p", "-t", "main", "#{pane_title}"});
    if (!title.empty() && title.back() == '\n') title.pop_back();
    return title;
}

std::string TmuxSession::raw_output() const {
    std::ifstream in(directory_ + "/raw_output", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<int> TmuxSession::exit_status() const {
    std::ifstream in(directory_ + "/exit_status");
    int status = 0;
    if (!(in >> status)) return std::nullopt;  // still running, or the line is not written yet
    return status;
}

}  // namespace quorl::testing
