#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorl::testing {

// One program in a detached tmux session of a tmux server of its own (its socket in a
// temporary directory), read back with capture-pane and driven with send-keys. The pane stays
// after the program ends so that its exit status and last screen can be read. The server is
// killed at destruction.
class TmuxSession {
public:
    // Runs argv with `env` added, under a shell that records its exit status, in a window of
    // `columns` x `rows`.
    TmuxSession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                int columns = 200, int rows = 50);
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // The visible screen, one line per row.
    std::string screen() const;
    // The main screen saved while the program shows its alternate screen: the lines it printed
    // before taking over the terminal. Empty while no alternate screen is shown.
    std::string saved_screen() const;

    // Key names as tmux knows them ("i", "Enter", "Escape", "q").
    void keys(const std::vector<std::string>& names) const;
    // Literal text.
    void type(const std::string& text) const;

    // Polls screen() (or saved_screen()) until it contains `text`.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout, bool saved = false) const;

    bool alternate_screen_on() const;
    // The pane's title, as the program may have set it.
    std::string pane_title() const;
    // Every byte the program wrote to its terminal, recorded from the session's start.
    std::string raw_output() const;
    // The program's exit status once it has ended (128 + the signal when a signal ended it), as
    // its shell saw it.
    std::optional<int> exit_status() const;

private:
    std::string tmux(const std::vector<std::string>& args) const;

    std::string directory_;
    std::string socket_;
};

// Quotes for a POSIX shell.
std::string shell_quote(const std::string& text);

}  // namespace quorl::testing
