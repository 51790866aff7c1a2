// The whole client screen in a real terminal: tmux runs the screen with a fake Tor client task
// inside a shell, keys go in with send-keys, the screen comes back with capture-pane.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[4096];
    while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    pclose(pipe);
    return out;
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A tmux server of its own with one pane running sh, 200 x 50 unless a test asks for less.
class TmuxPane {
public:
    explicit TmuxPane(int width = 200, int height = 50) {
        dir_ = fs::temp_directory_path() / ("quorl-tui-tmux-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
        fs::create_directories(dir_);
        socket_ = (dir_ / "tmux.sock").string();
        run(tmux() + " new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) +
            " -s t 'env PS1=\"$ \" sh' 2>&1");
    }
    ~TmuxPane() {
        run(tmux() + " kill-server 2>/dev/null");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string tmux() const { return "tmux -f /dev/null -S " + shell_quote(socket_); }
    const fs::path& dir() const { return dir_; }

    void type_line(const std::string& text) { send("-l " + shell_quote(text)); send("Enter"); }
    void send(const std::string& keys) { run(tmux() + " send-keys -t t " + keys); }

    // The visible screen with its colours (capture-pane -e), and as plain text.
    std::string capture_with_escapes() const { return run(tmux() + " capture-pane -p -e -t t"); }
    std::string capture() const {
        static const std::regex sgr("\x1b\\[[0-9;:]*m");
        return std::regex_replace(capture_with_escapes(), sgr, "");
    }
    bool alternate_screen() const { return run(tmux() + " display -p -t t '#{alternate_on}'") == "1\n"; }

    // Waits up to `seconds` (10 s by default) for `predicate` on the plain screen.
    bool wait_for(const std::function<bool(const std::string&)>& predicate, int seconds = 10) const {
        for (int i = 0; i < seconds * 20; ++i) {
            if (predicate(capture())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool wait_for_text(const std::string& text) const {
        return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; });
    }
    bool wait_until_gone(const std::string& text) const {
        return wait_for([&](const std::string& s) { return s.find(text) == std::string::npos; });
    }

private:
    static inline int count_ = 0;
    fs::path dir_;
    std::string socket_;
};

// Starts the fake client from the shell, after saving the terminal settings, and prints its
// exit status and whether the settings came back unchanged when it ends.
void start_client(TmuxPane& pane, const std::string& env = "") {
    const std::string settings = (pane.dir() / "stty").string();
    pane.type_line("stty -g > " + settings + "; clear");
    pane.type_line(env + " " + std::string(QUORL_TUI_FAKE_CLIENT) + "; echo EXITED $?; stty -g | cmp -s - " + settings +
                   " && echo TERMINAL\\ RESTORED");
    ASSERT_TRUE(pane.wait_for_text("Quorl - Decentralized Privacy-Focused Messaging")) << pane.capture();
    EXPECT_TRUE(pane.alternate_screen());
}

void expect_restored(const TmuxPane& pane, const std::string& status) {
    EXPECT_TRUE(pane.wait_for_text("EXITED " + status)) << pane.capture();
    EXPECT_TRUE(pane.wait_for_text("TERMINAL RESTORED")) << pane.capture();
    EXPECT_FALSE(pane.alternate_screen());
    EXPECT_EQ(pane.capture().find("Quorl - Decentralized"), std::string::npos);
}

TEST(TuiInTmux, InsertPostHelpScrollAndQuit) {
    TmuxPane pane;
    start_client(pane, "FAKE_CLIENT_MESSAGES=30");
    EXPECT_TRUE(pane.wait_for_text("Messages (30 total)"));
    EXPECT_TRUE(pane.wait_for_text("[INFO] Synced 0 Messages.."));
    EXPECT_TRUE(pane.wait_for_text("Input [NORMAL]"));
    // The title is drawn cyan and bold.
    EXPECT_TRUE(std::regex_search(pane.capture_with_escapes(),
                                  std::regex("\x1b\\[[0-9;]*(36|38;5;6)[0-9;]*mQuorl - Decentralized")))
        << pane.capture_with_escapes();

    pane.send("i");
    EXPECT_TRUE(pane.wait_for_text("Input [INSERT]"));
    pane.send("-l " + shell_quote("  POST   hello from tmux "));
    EXPECT_TRUE(pane.wait_for_text("POST   hello from tmux"));
    pane.send("Enter");
    EXPECT_TRUE(pane.wait_for_text("Messages (31 total)")) << pane.capture();
    EXPECT_TRUE(pane.wait_for_text("Message Status:")) << pane.capture();
    EXPECT_TRUE(pane.wait_for_text("Input [NORMAL]"));
    // The pane was at its end, so the new message is in view without a key (the input is empty).
    EXPECT_NE(pane.capture().find("hello from tmux"), std::string::npos) << pane.capture();
    EXPECT_EQ(pane.capture().find("message 0 "), std::string::npos) << pane.capture();

    // Scroll the Messages pane to the end and back to the top.
    pane.send("m");
    pane.send("End");
    EXPECT_TRUE(pane.wait_for_text("hello from tmux")) << pane.capture();
    EXPECT_EQ(pane.capture().find("message 0 "), std::string::npos);
    pane.send("Home");
    EXPECT_TRUE(pane.wait_for_text("message 0 ")) << pane.capture();
    EXPECT_TRUE(pane.wait_until_gone("hello from tmux"));

    pane.send("h");
    EXPECT_TRUE(pane.wait_for_text("Press 'h' to close this help")) << pane.capture();
    pane.send("h");
    EXPECT_TRUE(pane.wait_until_gone("Quorl Help"));
    EXPECT_TRUE(pane.wait_for_text("message 0 "));

    pane.send("q");
    expect_restored(pane, "0");
}

TEST(TuiInTmux, APendingPostHoldsUpNothingAndQuittingIsImmediate) {
    for (const char* quit : {"q", "C-c"}) {
        SCOPED_TRACE(quit);
        TmuxPane pane;
        start_client(pane, "FAKE_CLIENT_MESSAGES=30 FAKE_CLIENT_POST_HANGS=1");
        EXPECT_TRUE(pane.wait_for_text("Messages (30 total)"));
        pane.send("i");
        pane.send("-l " + shell_quote("post into the void"));
        pane.send("Enter");
        EXPECT_TRUE(pane.wait_for_text("Status: Posting...")) << pane.capture();
        // A second post waits its turn and says so.
        pane.send("i");
        pane.send("-l " + shell_quote("post me too"));
        pane.send("Enter");
        EXPECT_TRUE(pane.wait_for_text("Posting... (1 more waiting)")) << pane.capture();
        EXPECT_TRUE(pane.wait_for_text("Post waits its turn: 1")) << pane.capture();  // the Logs pane wraps the rest
        // Keys still move the view while the posts are pending.
        pane.send("m");
        pane.send("End");
        EXPECT_TRUE(pane.wait_for_text("message 29")) << pane.capture();
        EXPECT_TRUE(pane.wait_until_gone("message 0 ")) << pane.capture();
        if (std::string(quit) == "C-c") pane.send("i");  // Ctrl+C quits from Insert mode too
        pane.send(quit);
        // Quitting does not wait for the post: the shell reports the exit within a moment.
        bool exited = false;
        for (int i = 0; i < 40 && !exited; ++i) {
            exited = pane.capture().find("EXITED 0") != std::string::npos;
            if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(exited) << pane.capture();
        expect_restored(pane, "0");
    }
}

TEST(TuiInTmux, CtrlCQuitsFromInsertMode) {
    TmuxPane pane;
    start_client(pane);
    pane.send("i");
    EXPECT_TRUE(pane.wait_for_text("Input [INSERT]"));
    pane.send("C-c");
    expect_restored(pane, "0");
}

TEST(TuiInTmux, TerminalIsRestoredAfterSigtermAndSighup) {
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        TmuxPane pane;
        const auto pid_file = pane.dir() / "pid";
        start_client(pane, "FAKE_CLIENT_PID_FILE=" + pid_file.string());
        pid_t pid = 0;
        for (int i = 0; i < 100 && pid == 0; ++i) {
            std::ifstream(pid_file) >> pid;
            if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, signal), 0);
        expect_restored(pane, std::to_string(128 + signal));
    }
}

TEST(TuiInTmux, TerminalIsRestoredAfterACrash) {
    TmuxPane pane;
    start_client(pane);
    pane.send("i");
    pane.send("-l " + shell_quote("post crash"));
    pane.send("Enter");
    expect_restored(pane, std::to_string(128 + SIGABRT));
}

// The text of the Logs pane, row by row: what lies between the last two vertical borders of
// each screen line (the Messages pane's right border and the Logs pane's left one come first).
std::vector<std::string> logs_pane_rows(const std::string& screen) {
    std::vector<std::string> rows;
    std::istringstream lines(screen);
    const std::string bar = "\u2502";
    for (std::string line; std::getline(lines, line);) {
        const auto last = line.rfind(bar);
        if (last == std::string::npos || last == 0) continue;
        const auto before = line.rfind(bar, last - 1);
        if (before == std::string::npos) continue;
        rows.push_back(line.substr(before + bar.size(), last - before - bar.size()));
    }
    return rows;
}

std::string collapse_spaces(const std::string& text) {
    return std::regex_replace(std::regex_replace(text, std::regex(" +"), " "), std::regex("^ | $"), "");
}

// The log entry whose first row holds `level`, its rows joined: what a reader of the pane reads.
std::string log_entry_text(const std::string& screen, const std::string& level) {
    const auto rows = logs_pane_rows(screen);
    static const std::regex entry_start("^ ?[0-9][0-9]:[0-9][0-9]:[0-9][0-9] \\[");
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].find(level) == std::string::npos) continue;
        text = rows[i];
        for (std::size_t k = i + 1; k < rows.size() && !std::regex_search(rows[k], entry_start); ++k) text += " " + rows[k];
        break;
    }
    return collapse_spaces(text);
}

// In the terminal sizes people have, a WARN line can be read whole in the Logs pane, and text
// typed without `post` is kept in the input with a hint instead of being thrown away.
TEST(TuiInTmux, SmallTerminalsShowWholeWarningsAndKeepTextTypedWithoutPost) {
    const std::string warning = "Failed To Sync Messages: Every known node failed lately";
    for (auto [width, height] : {std::pair{80, 24}, std::pair{100, 30}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        TmuxPane pane(width, height);
        start_client(pane, "FAKE_CLIENT_WARN=" + shell_quote(warning));
        ASSERT_TRUE(pane.wait_for_text("[WARN]")) << pane.capture();
        const std::string entry = log_entry_text(pane.capture(), "[WARN]");
        EXPECT_TRUE(std::regex_match(entry, std::regex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9] \\[WARN\\] " + warning)))
            << entry << "\n" << pane.capture();

        pane.send("i");
        pane.send("-l " + shell_quote("just testing"));
        pane.send("Enter");
        EXPECT_TRUE(pane.wait_for_text("not a command. To send it")) << pane.capture();
        EXPECT_TRUE(pane.wait_for_text("Input [INSERT]")) << pane.capture();
        EXPECT_NE(pane.capture().find("just testing"), std::string::npos) << pane.capture();
        // As the hint says: Home, "post ", Enter sends it.
        pane.send("Home");
        pane.send("-l " + shell_quote("post "));
        EXPECT_TRUE(pane.wait_for_text("12/256 bytes")) << pane.capture();
        pane.send("Enter");
        EXPECT_TRUE(pane.wait_for_text("Messages (1 total)")) << pane.capture();
        EXPECT_TRUE(pane.wait_for_text("Input [NORMAL]")) << pane.capture();
        pane.send("q");
        expect_restored(pane, "0");
    }
}

// A paste is text: in either mode, pasted lines that read as commands and keys (post, q, c)
// land in the input line, and nothing runs.
TEST(TuiInTmux, APasteGoesIntoTheInputLineAndRunsNothing) {
    for (bool insert_first : {true, false}) {
        SCOPED_TRACE(insert_first ? "insert mode" : "normal mode");
        TmuxPane pane;
        start_client(pane, "LC_ALL=C.UTF-8 FAKE_CLIENT_MESSAGES=3");
        EXPECT_TRUE(pane.wait_for_text("Messages (3 total)"));
        if (insert_first) {
            pane.send("i");
            EXPECT_TRUE(pane.wait_for_text("Input [INSERT]"));
        }
        run(pane.tmux() + " set-buffer -b paste -- " + shell_quote("post hi\nq\nc"));
        run(pane.tmux() + " paste-buffer -p -b paste -t t");
        EXPECT_TRUE(pane.wait_for_text("Input [INSERT]")) << pane.capture();
        // The cursor is on the last pasted line; two lines up shows the first.
        pane.send("Up");
        pane.send("Up");
        EXPECT_TRUE(pane.wait_for_text("post hi")) << pane.capture();
        const std::string screen = pane.capture();
        EXPECT_NE(screen.find("Messages (3 total)"), std::string::npos) << "nothing was posted or cleared\n" << screen;
        EXPECT_EQ(screen.find("Message Status:"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("EXITED"), std::string::npos) << screen;
        pane.send("C-c");
        expect_restored(pane, "0");
    }
}

// The Stats pane follows the nodes: the status and the counters change within a few sync cycles
// (5 s each) when every node stops answering, and again when they are back.
TEST(TuiInTmux, TheStatusFollowsTheNodesGoingAndComingBack) {
    TmuxPane pane(80, 24);
    const auto nodes = pane.dir() / "nodes";
    std::ofstream(nodes) << "up\n";
    start_client(pane, "FAKE_CLIENT_NODES_FILE=" + nodes.string());
    constexpr int kFewCycles = 20;  // seconds
    auto stats_show = [&](const std::vector<std::string>& texts) {
        return pane.wait_for(
            [&](const std::string& screen) {
                for (const auto& t : texts) {
                    if (screen.find(t) == std::string::npos) return false;
                }
                return true;
            },
            kFewCycles);
    };
    EXPECT_TRUE(stats_show({"Status: Synced at", "Tor Clients: 2", "Node: fakenode\u2026"})) << pane.capture();
    std::ofstream(nodes) << "down\n";
    EXPECT_TRUE(stats_show({"Status: No node", "Tor Clients: 0", "Node: none awake"})) << pane.capture();
    EXPECT_EQ(pane.capture().find("Synced at"), std::string::npos) << pane.capture();
    std::ofstream(nodes) << "up\n";
    EXPECT_TRUE(stats_show({"Status: Synced at", "Tor Clients: 2", "Node: fakenode\u2026"})) << pane.capture();
    pane.send("q");
    expect_restored(pane, "0");
}

// Emoji sequences that terminals size differently from us (emoji presentation, skin tones,
// joined emoji, flags) leave the rest of the row in place: the border after them is where the other rows
// have it.
TEST(TuiInTmux, AnEmojiRowKeepsTheRightBorderInPlace) {
    TmuxPane pane;
    // ❤️ 👍🏽 🇩🇪 👍🏽 👩‍👩‍👧 end, spelled in octal so the shell line stays ASCII. tmux 3.3 draws
    // the heart 1 column wide and each thumb 4 (the modifier apart): 3 columns more than ours.
    const std::string emoji =
        "\\342\\235\\244\\357\\270\\217 \\360\\237\\221\\215\\360\\237\\217\\275 "
        "\\360\\237\\207\\251\\360\\237\\207\\252 \\360\\237\\221\\215\\360\\237\\217\\275 "
        "\\360\\237\\221\\251\\342\\200\\215\\360\\237\\221\\251\\342\\200\\215\\360\\237\\221\\247 end";
    start_client(pane, "LC_ALL=C.UTF-8 FAKE_CLIENT_MESSAGES=2 FAKE_CLIENT_TEXT=\"$(printf '" + emoji + "')\"");
    ASSERT_TRUE(pane.wait_for_text("Messages (3 total)")) << pane.capture();
    ASSERT_TRUE(pane.wait_for_text(" end")) << pane.capture();
    // The Messages pane is columns 0-139 of 200, the Stats and Logs column 140-199: on every
    // row of the panes, the text after the Messages pane's right border is that column, exactly
    // 60 cells of ASCII and box drawing (whatever the emoji before it took).
    std::istringstream rows(pane.capture());
    std::string row;
    bool seen = false;
    while (std::getline(rows, row)) {
        const auto end = row.find(" end");
        if (end == std::string::npos) continue;
        seen = true;
        const std::string tail = row.substr(end + 4);
        // The rest of the row: blanks to the Messages border, then the right column.
        const auto border = tail.find("│");
        ASSERT_NE(border, std::string::npos) << row;
        const std::size_t gap = border;  // blanks between "end" and the border
        std::string right = tail.substr(border + std::string("│").size());
        std::size_t cells = 0;
        for (std::size_t i = 0; i < right.size(); ++i) cells += (static_cast<unsigned char>(right[i]) & 0xC0) != 0x80;
        EXPECT_EQ(cells, 60u) << row;
        // "end" is where our widths put it: border (139) - blanks - 4 (" end").
        // Content starts at column 3 after the border and the gutter; the emoji row is
        // 2+1+2+1+2+1+2+1+2 = 14 columns before " end".
        EXPECT_EQ(gap, 139u - (3 + 14 + 4)) << row;
    }
    EXPECT_TRUE(seen);
    pane.send("q");
    expect_restored(pane, "0");
}

// A terminal that is not UTF-8 is told so at start and gets ASCII only: no byte of a message
// can become a C1 control there.
TEST(TuiInTmux, ATerminalThatIsNotUtf8GetsAsciiOnly) {
    TmuxPane pane;
    start_client(pane, "LC_ALL=C FAKE_CLIENT_TEXT=\"$(printf 'caf\\303\\251 \\302\\233' )2J end\"");
    ASSERT_TRUE(pane.wait_for_text("Messages (1 total)")) << pane.capture();
    const std::string screen = pane.capture();
    for (char c : screen) ASSERT_LT(static_cast<unsigned char>(c), 0x80u) << screen;
    EXPECT_NE(screen.find("| caf? ?2J end"), std::string::npos) << screen;
    EXPECT_NE(screen.find("+-"), std::string::npos) << screen;
    pane.send("q");
    expect_restored(pane, "0");
    EXPECT_TRUE(pane.wait_for_text("not UTF-8: characters other than ASCII are shown as '?'")) << pane.capture();
}

}  // namespace
