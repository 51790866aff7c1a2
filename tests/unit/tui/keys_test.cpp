/*
 * Drives the text UI's key and paste handling on an `App` built in memory, with no terminal and no
 * network. A test sets up an `App`, sends keys through `press`, which runs the `handle_key`
 * coroutine to its end, and then compares the fields of the `App`, the returned `KeyResult` and
 * what `FakePoster` recorded. Pastes go straight to `handle_paste`, which takes no poster. Tables
 * hold the cases, and each row gets its own `App`, so rows can be added or reordered freely.
 * Cursor values are byte offsets into the UTF-8 input, while Up and Down keep a column measured in
 * terminal columns.
 */
#include "tui/keys.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/run_async.h"
#include "util/utf8.h"
#include "tui/commands.h"
#include "tui/input_edit.h"
#include "util/error.h"
#include "util/log.h"

namespace quorl::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;

// Records what was posted; answers with `outcome`, or throws when `fail` is set.
struct FakePoster {
    // Filled before the outcome is decided, so an attempt that throws or is answered with
    // `KeepInput` is recorded as well.
    std::vector<std::string> posted;
    // Decides what the caller does with the input line: `Posted` lets it be emptied, `KeepInput`
    // leaves it for another try.
    PostOutcome outcome = PostOutcome::Posted;
    bool fail = false;

    // The returned lambda holds a pointer to this poster, so the poster must outlive it. The
    // capture lives in the lambda object and not in the coroutine frame, so the handler must also
    // outlive the awaitable it returns.
    PostHandler handler() {
        return [this](std::string text) -> boost::asio::awaitable<PostOutcome> {
            posted.push_back(std::move(text));
            // The lambda is a coroutine, so this error surfaces where the awaitable is awaited
            // inside `handle_key`, not where the handler is called.
            if (fail) throw Error::text("Tor client task has shut down");
            co_return outcome;
        };
    }
};

KeyEvent ch(char32_t c, term::Modifiers m = term::kNoModifiers) { return KeyEvent::ch(c, m); }
KeyEvent key(KeyCode code, term::Modifiers m = term::kNoModifiers) { return KeyEvent::key(code, m); }

// Blocks until the key is fully handled, including any post it starts, so callers can check the
// `App` right after. An exception thrown by the handler comes out of here.
KeyResult press(App& app, const KeyEvent& k, FakePoster& poster) {
    return testing::run_async(handle_key(app, k, poster.handler()));
}

// Does not stop at `Quit`: the remaining keys are still pressed, and there is one result per key
// in the same order.
std::vector<KeyResult> press_all(App& app, const std::vector<KeyEvent>& keys, FakePoster& poster) {
    std::vector<KeyResult> results;
    for (const auto& k : keys) results.push_back(press(app, k, poster));
    return results;
}

// Sends one key per code point, as a key event carries a whole character: a two-byte letter is one
// press and moves `i` by 2. The `App` should be in Insert mode, since in Normal mode the same
// characters act as commands.
void type(App& app, std::string_view text, FakePoster& poster) {
    for (std::size_t i = 0; i < text.size();) {
        auto step = decode_utf8(text.substr(i));
        press(app, ch(step.code_point), poster);
        i += step.length;
    }
}

// `cursor` is a byte offset and has to lie on a character boundary within `input`. The focus stays
// at its default, `Focus::Input`, which the command tests rely on when they expect it unchanged.
App insert_app(std::string input, std::size_t cursor) {
    App app;
    app.mode = InputMode::Insert;
    app.input = std::move(input);
    app.cursor = cursor;
    return app;
}

// Other tests lean on these defaults: a status still reading "Ready" shows that nothing was
// announced, and a plain `App` is in Normal mode with the input focused.
TEST(App, StartsWithTheDescribedValues) {
    App app;
    EXPECT_EQ(app.input, "");
    EXPECT_EQ(app.cursor, 0u);
    EXPECT_TRUE(app.logs.empty());
    EXPECT_EQ(app.messages->size(), 0u);
    EXPECT_EQ(app.tor_clients->load(), 0u);
    EXPECT_EQ(app.receiving->load(), 0u);
    EXPECT_EQ(app.unread->load(), 0u);
    EXPECT_EQ(app.status->text, "Ready");
    EXPECT_EQ(app.messages_scroll, 0u);
    EXPECT_EQ(app.logs_scroll, 0u);
    EXPECT_EQ(app.mode, InputMode::Normal);
    EXPECT_FALSE(app.show_help);
    EXPECT_EQ(app.focus, Focus::Input);
}

// Insert-mode editing: start text and cursor, keys, expected text and cursor.
struct EditCase {
    const char* name;
    std::string input;
    // Byte offset before the first key, so a position after "a" and a two-byte letter is 3.
    std::size_t cursor;
    std::vector<KeyEvent> keys;
    std::string expected;
    std::size_t expected_cursor;
};

// Vertical moves turn the byte offset into a column and back. In "日本語\nabcd" the second line
// starts at byte 10, so offset 14 is column 4; wide characters take two columns each, so column 4
// above lies after two of them, at byte 6. In "abc\n日本" column 3 falls inside the second wide
// character, and the cursor stays before it, at 4 + 3 = 7.
TEST(HandleKey, InsertModeEditsAsTheTableSays) {
    const std::string e_acute = "\xc3\xa9";
    const std::vector<EditCase> cases = {
        {"x Left y gives yx with the cursor between", "", 0, {ch('x'), key(KeyCode::Left), ch('y')}, "yx", 1},
        {"Up keeps the column clamped to the shorter line", "ab\ncd", 5, {key(KeyCode::Up)}, "ab\ncd", 2},
        {"Up then Home goes to 0", "ab\ncd", 5, {key(KeyCode::Up), key(KeyCode::Home)}, "ab\ncd", 0},
        {"Up Home End lands on the line feed", "ab\ncd", 5,
         {key(KeyCode::Up), key(KeyCode::Home), key(KeyCode::End)}, "ab\ncd", 2},
        {"Up on the first line does nothing", "ab\ncd", 1, {key(KeyCode::Up)}, "ab\ncd", 1},
        {"Up clamps to a shorter previous line", "a\nbcd", 5, {key(KeyCode::Up)}, "a\nbcd", 1},
        {"Down at a final line feed does nothing", "ab\n", 0, {key(KeyCode::Down)}, "ab\n", 0},
        {"Down keeps the column", "abc\nde", 1, {key(KeyCode::Down)}, "abc\nde", 5},
        {"Down clamps to the next line's length", "abc\nd", 3, {key(KeyCode::Down)}, "abc\nd", 5},
        {"Down onto an empty middle line", "ab\n\ncd", 2, {key(KeyCode::Down)}, "ab\n\ncd", 3},
        {"Home and End on a middle line", "ab\ncde\nf", 5, {key(KeyCode::Home)}, "ab\ncde\nf", 3},
        {"End stops on the next line feed", "ab\ncde\nf", 4, {key(KeyCode::End)}, "ab\ncde\nf", 6},
        {"e acute inserted as two bytes", "", 0, {ch(U'\u00e9')}, e_acute, 2},
        {"Left crosses e acute at once", "a" + e_acute, 3, {key(KeyCode::Left)}, "a" + e_acute, 1},
        {"Right crosses e acute at once", e_acute + "b", 0, {key(KeyCode::Right)}, e_acute + "b", 2},
        {"Backspace deletes e acute whole", "a" + e_acute + "b", 3, {key(KeyCode::Backspace)}, "ab", 1},
        {"Delete deletes e acute whole", "a" + e_acute + "b", 1, {key(KeyCode::Delete)}, "ab", 1},
        {"Up keeps a column counted in characters", e_acute + e_acute + "x\nabc", 8, {key(KeyCode::Up)},
         e_acute + e_acute + "x\nabc", 4},
        {"Up keeps a column counted in terminal columns over wide text", "日本語\nabcd", 14, {key(KeyCode::Up)},
         "日本語\nabcd", 6},
        {"Down stays before a wide character its column falls inside", "abc\n日本", 3, {key(KeyCode::Down)},
         "abc\n日本", 7},
        {"Up counts a combining mark as no column", "e\u0301x\nab", 7, {key(KeyCode::Up)}, "e\u0301x\nab", 4},
        {"Backspace at 0 does nothing", "ab", 0, {key(KeyCode::Backspace)}, "ab", 0},
        {"Delete at the end does nothing", "ab", 2, {key(KeyCode::Delete)}, "ab", 2},
        {"Left at 0 and Right at the end stay", "ab", 0, {key(KeyCode::Left)}, "ab", 0},
        {"Right at the end stays", "ab", 2, {key(KeyCode::Right)}, "ab", 2},
        {"Shift+Enter inserts a line feed", "ab", 1, {key(KeyCode::Enter, term::kShift)}, "a\nb", 2},
        {"Enter after a backslash makes it a line feed", "ab\\", 3, {key(KeyCode::Enter)}, "ab\n", 3},
        {"Ctrl+X inserts x", "", 0, {ch('x', term::kControl)}, "x", 1},
        {"Alt+q inserts q", "", 0, {ch('q', term::kAlt)}, "q", 1},
        {"h is an ordinary character", "", 0, {ch('h')}, "h", 1},
        {"Tab, Insert and F1 do nothing", "a", 1,
         {key(KeyCode::Tab), key(KeyCode::Insert), KeyEvent::fn(1), key(KeyCode::PageUp)}, "a", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePoster poster;
        App app = insert_app(c.input, c.cursor);
        // The results are not looked at; the rows are judged by text, cursor and mode.
        press_all(app, c.keys, poster);
        EXPECT_EQ(app.input, c.expected);
        EXPECT_EQ(app.cursor, c.expected_cursor);
        EXPECT_EQ(app.mode, InputMode::Insert);
        // Holds for the Enter rows too: Shift+Enter and Enter after a backslash edit the text and
        // run no command.
        EXPECT_TRUE(poster.posted.empty());
    }
}

// The line feed made from the backslash becomes part of the post: the input grows to "post a\nb",
// and the second Enter, with no backslash before it, runs it as one command with the text "a\nb".
TEST(HandleKey, EnterAfterABackslashKeepsInsertModeAndOtherwiseRunsTheCommand) {
    FakePoster poster;
    App app = insert_app("", 0);
    type(app, "post a\\", poster);
    press(app, key(KeyCode::Enter), poster);
    EXPECT_EQ(app.input, "post a\n");
    EXPECT_EQ(app.mode, InputMode::Insert);
    type(app, "b", poster);
    press(app, key(KeyCode::Enter), poster);
    EXPECT_EQ(poster.posted, std::vector<std::string>{"a\nb"});
    EXPECT_EQ(app.mode, InputMode::Normal);
    EXPECT_EQ(app.input, "");
}

// Normal mode: focus, scroll offsets before, key, expected scroll offsets after.
struct ScrollCase {
    const char* name;
    // Picks the offset that the key moves; with `Focus::Input` neither moves.
    Focus focus;
    std::size_t messages_scroll;
    std::size_t logs_scroll;
    KeyEvent key;
    // Both offsets are checked in each row, so a key that also moved the pane without focus would
    // fail.
    std::size_t expected_messages;
    std::size_t expected_logs;
};

// Offsets are unsigned, so stepping below 0 or past `kScrollEnd` has to clamp and not wrap. A page
// is 10: 25 becomes 15 or 35, 7 stops at 0, and `kScrollEnd - 3` stops at `kScrollEnd`. Up from
// the end gives `kScrollEnd - 1`, so that value is an ordinary starting point and not a sticky
// mode.
TEST(HandleKey, NormalModeScrollKeysSaturate) {
    const std::vector<ScrollCase> cases = {
        {"Up at 0 stays", Focus::Messages, 0, 5, key(KeyCode::Up), 0, 5},
        {"Up", Focus::Messages, 3, 5, key(KeyCode::Up), 2, 5},
        {"Down", Focus::Logs, 3, 5, key(KeyCode::Down), 3, 6},
        {"Down at end stays at end", Focus::Messages, kScrollEnd, 0, key(KeyCode::Down), kScrollEnd, 0},
        {"PageUp below 0 stops at 0", Focus::Logs, 3, 7, key(KeyCode::PageUp), 3, 0},
        {"PageUp", Focus::Messages, 25, 0, key(KeyCode::PageUp), 15, 0},
        {"PageDown", Focus::Messages, 25, 0, key(KeyCode::PageDown), 35, 0},
        {"PageDown near end saturates", Focus::Logs, 0, kScrollEnd - 3, key(KeyCode::PageDown), 0, kScrollEnd},
        {"Home", Focus::Logs, 4, 40, key(KeyCode::Home), 4, 0},
        {"End", Focus::Messages, 4, 40, key(KeyCode::End), kScrollEnd, 40},
        {"Up from end", Focus::Messages, kScrollEnd, 0, key(KeyCode::Up), kScrollEnd - 1, 0},
        {"focus Input: Down does nothing", Focus::Input, 4, 5, key(KeyCode::Down), 4, 5},
        {"focus Input: Up does nothing", Focus::Input, 4, 5, key(KeyCode::Up), 4, 5},
        {"focus Input: PageDown does nothing", Focus::Input, 4, 5, key(KeyCode::PageDown), 4, 5},
        {"focus Input: PageUp does nothing", Focus::Input, 4, 5, key(KeyCode::PageUp), 4, 5},
        {"focus Input: Home does nothing", Focus::Input, 4, 5, key(KeyCode::Home), 4, 5},
        {"focus Input: End does nothing", Focus::Input, 4, 5, key(KeyCode::End), 4, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePoster poster;
        App app;
        app.focus = c.focus;
        app.messages_scroll = c.messages_scroll;
        app.logs_scroll = c.logs_scroll;
        EXPECT_EQ(press(app, c.key, poster), KeyResult::Continue);
        EXPECT_EQ(app.messages_scroll, c.expected_messages);
        EXPECT_EQ(app.logs_scroll, c.expected_logs);
    }
}

// Normal mode keys other than scrolling: key, then the expected result, mode, focus, help.
struct NormalCase {
    const char* name;
    KeyEvent key;
    KeyResult result;
    InputMode mode;
    Focus focus;
    bool show_help;
};

TEST(HandleKey, NormalModeTable) {
    const std::vector<NormalCase> cases = {
        {"i enters Insert mode", ch('i'), KeyResult::Continue, InputMode::Insert, Focus::Input, false},
        {"m focuses messages", ch('m'), KeyResult::Continue, InputMode::Normal, Focus::Messages, false},
        {"l focuses logs", ch('l'), KeyResult::Continue, InputMode::Normal, Focus::Logs, false},
        {"h opens help", ch('h'), KeyResult::Continue, InputMode::Normal, Focus::Logs, true},
        {"q quits", ch('q'), KeyResult::Quit, InputMode::Normal, Focus::Logs, false},
        {"Alt+q quits", ch('q', term::kAlt), KeyResult::Quit, InputMode::Normal, Focus::Logs, false},
        {"Ctrl+C quits", ch('c', term::kControl), KeyResult::Quit, InputMode::Normal, Focus::Logs, false},
        {"Q does nothing", ch('Q', term::kShift), KeyResult::Continue, InputMode::Normal, Focus::Logs, false},
        {"I does nothing", ch('I', term::kShift), KeyResult::Continue, InputMode::Normal, Focus::Logs, false},
        {"Enter does nothing", key(KeyCode::Enter), KeyResult::Continue, InputMode::Normal, Focus::Logs, false},
        {"Esc does nothing", key(KeyCode::Esc), KeyResult::Continue, InputMode::Normal, Focus::Logs, false},
        {"Backspace does nothing", key(KeyCode::Backspace), KeyResult::Continue, InputMode::Normal, Focus::Logs, false},
        {"Tab does nothing", key(KeyCode::Tab), KeyResult::Continue, InputMode::Normal, Focus::Logs, false},
        {"F5 does nothing", KeyEvent::fn(5), KeyResult::Continue, InputMode::Normal, Focus::Logs, false},
        {"x does nothing", ch('x'), KeyResult::Continue, InputMode::Normal, Focus::Logs, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePoster poster;
        App app;
        // Starting from `Logs` instead of the default makes a focus change by i or m visible, and
        // shows that h, q and the idle keys leave the focus alone.
        app.focus = Focus::Logs;
        // Text with the cursor in its middle reveals any key that leaks into the editor. It must
        // survive i as well: entering Insert mode resumes the old text at the old cursor.
        app.input = "kept";
        app.cursor = 2;
        EXPECT_EQ(press(app, c.key, poster), c.result);
        EXPECT_EQ(app.mode, c.mode);
        EXPECT_EQ(app.focus, c.focus);
        EXPECT_EQ(app.show_help, c.show_help);
        EXPECT_EQ(app.input, "kept");
        EXPECT_EQ(app.cursor, 2u);
    }
}

TEST(HandleKey, CtrlCQuitsInInsertModeAndEscReturnsToNormalWithMessagesFocus) {
    FakePoster poster;
    App app = insert_app("abc", 3);
    // `Quit` is only a return value: the `App` stays as it was and can take further keys, which
    // the Esc press below depends on.
    EXPECT_EQ(press(app, ch('c', term::kControl), poster), KeyResult::Quit);
    EXPECT_EQ(app.input, "abc");

    EXPECT_EQ(press(app, key(KeyCode::Esc), poster), KeyResult::Continue);
    EXPECT_EQ(app.mode, InputMode::Normal);
    EXPECT_EQ(app.focus, Focus::Messages);
    EXPECT_EQ(app.input, "abc");
}

// Raw mode turns the terminal's own Ctrl+Z off; the key suspends the client in either mode
// (the stop itself is the terminal's signal handler's: here a handler that only counts).
std::atomic<int> suspend_requests{0};

TEST(HandleKey, CtrlZAsksToBeSuspendedAndTypesNothing) {
    struct sigaction counting {};
    // `sa_handler` is a plain function pointer, so the lambda cannot capture anything and has to
    // count in a variable at namespace scope.
    counting.sa_handler = [](int) { suspend_requests.fetch_add(1); };
    // Keeps the earlier handling of the signal so that it can be put back after the loop, as the
    // setting is process-wide and would reach later tests.
    struct sigaction previous {};
    // Must abort the test on failure: with the default action in place, the first Ctrl+Z below
    // would stop the whole test process.
    ASSERT_EQ(::sigaction(SIGTSTP, &counting, &previous), 0);
    for (InputMode mode : {InputMode::Normal, InputMode::Insert}) {
        FakePoster poster;
        App app = insert_app("ab", 2);
        app.mode = mode;
        // The counter runs on across both modes, so each pass compares with its own starting
        // value.
        const int before = suspend_requests.load();
        EXPECT_EQ(press(app, ch('z', term::kControl), poster), KeyResult::Continue);
        // Read straight after the press, so the signal has to be delivered before `handle_key`
        // finishes, exactly once per key.
        EXPECT_EQ(suspend_requests.load(), before + 1);
        EXPECT_EQ(app.input, "ab");
        EXPECT_EQ(app.mode, mode);
    }
    ::sigaction(SIGTSTP, &previous, nullptr);
}

// Relies on the `App` starting in Normal mode; in Insert mode h is text.
TEST(HandleKey, HTogglesHelpTwice) {
    FakePoster poster;
    App app;
    press(app, ch('h'), poster);
    EXPECT_TRUE(app.show_help);
    press(app, ch('h'), poster);
    EXPECT_FALSE(app.show_help);
}

// `app.logs` is the copy the pane shows and `log_buffer` is the store behind it. Clearing empties
// the copy and resets both offsets, while the stored entry stays.
TEST(HandleKey, CEmptiesBothPanesButNotTheLogBuffer) {
    FakePoster poster;
    App app;
    app.messages->replace(std::vector<data::Message>(3));
    app.logs = {{"INFO", "t", "m"}};
    // An append is dropped while the buffer is locked. Nothing else holds it here, so the count of
    // 1 expected below is reliable.
    app.log_buffer->try_append({"INFO", "t", "m"});
    app.messages_scroll = 7;
    app.logs_scroll = 9;
    press(app, ch('c'), poster);
    EXPECT_EQ(app.messages->size(), 0u);
    EXPECT_TRUE(app.logs.empty());
    EXPECT_EQ(app.messages_scroll, 0u);
    EXPECT_EQ(app.logs_scroll, 0u);
    EXPECT_EQ(app.log_buffer->snapshot().size(), 1u);
}

// The ends are trimmed first, then the first white space, which may be a tab or a line feed, ends
// the word. The rest loses its leading space but keeps inner runs: "  POST   hello world " gives
// "post" and "hello world". Only the word is lower-cased. Blank input gives two empty parts
// instead of an error.
TEST(ParseCommand, TrimsSplitsAtTheFirstWhitespaceAndLowerCasesTheWord) {
    struct Case {
        std::string input;
        ParsedCommand expected;
    };
    const std::vector<Case> cases = {
        {"  POST   hello world ", {"post", "hello world"}},
        {"post hello   spaced   text", {"post", "hello   spaced   text"}},
        {"HELP", {"help", ""}},
        {"foo bar", {"foo", "bar"}},
        {"", {"", ""}},
        {"   \t ", {"", ""}},
        {"post\tx", {"post", "x"}},
        {"post\nline two", {"post", "line two"}},
        {"post", {"post", ""}},
        {"post    ", {"post", ""}},
        {"\xc2\xa0post\xc2\xa0x\xc2\xa0", {"post", "x"}},  // no-break spaces are white space too
        {"Post caf\xc3\xa9", {"post", "caf\xc3\xa9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(parse_command(c.input), c.expected);
    }
}

// Commands typed in Insert mode and run with Enter.
struct CommandCase {
    const char* input;
    std::vector<std::string> posted;
    // Messages expected on the client events target, in order; empty means the command must log
    // nothing.
    std::vector<std::string> logged;
    Focus focus;
    bool show_help;
    bool kept = false;  // an unknown word: the text stays in Insert mode, with a hint to post it
};

// Words after a command that takes no text are ignored, so "help me" opens the help. An empty or
// blank line is not an unknown command: it just returns to Normal mode without a log entry.
TEST(ExecuteCommand, EveryCommandWord) {
    const std::vector<CommandCase> cases = {
        {"  POST   hello world ", {"hello world"}, {}, Focus::Input, false},
        {"post", {}, {"post requires some text after it"}, Focus::Input, false},
        {"post    ", {}, {"post requires some text after it"}, Focus::Input, false},
        {"HELP", {}, {}, Focus::Input, true},
        {"help me", {}, {}, Focus::Input, true},
        {"msgs", {}, {}, Focus::Messages, false},
        {"messages", {}, {}, Focus::Messages, false},
        {"LOGS", {}, {}, Focus::Logs, false},
        {"clear", {}, {}, Focus::Input, false},
        {"", {}, {}, Focus::Input, false},
        {"   ", {}, {}, Focus::Input, false},
        {"foo bar", {}, {"Unknown command: foo"}, Focus::Input, false, true},
        {"FOO", {}, {"Unknown command: foo"}, Focus::Input, false, true},
        {"just testing", {}, {"Unknown command: just"}, Focus::Input, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Has to exist before the key is pressed to see what the command logs, and is made anew
        // for each row so that earlier messages do not count.
        testing::LogCapture log(log::kClientEvents);
        FakePoster poster;
        App app = insert_app(c.input, std::string(c.input).size());
        EXPECT_EQ(press(app, key(KeyCode::Enter), poster), KeyResult::Continue);
        EXPECT_EQ(poster.posted, c.posted);
        EXPECT_EQ(log.messages(), c.logged);
        for (const auto& e : log.events()) EXPECT_EQ(e.level, spdlog::level::info);
        if (c.kept) {
            EXPECT_EQ(app.mode, InputMode::Insert);
            // The text stays exactly as typed, although the log shows the word in lower case:
            // "FOO" is kept while "foo" is reported.
            EXPECT_EQ(app.input, c.input);
            EXPECT_EQ(app.cursor, std::string(c.input).size());
            EXPECT_EQ(app.input_hint, kUnknownCommandHint);
            // The next key is for the text again: the hint goes.
            EXPECT_EQ(press(app, key(KeyCode::Home), poster), KeyResult::Continue);
            // Home alters no text, so this shows that the hint goes with a mere cursor move, not
            // only with an edit.
            EXPECT_EQ(app.input_hint, "");
            EXPECT_EQ(app.cursor, 0u);
        } else {
            EXPECT_EQ(app.mode, InputMode::Normal);
            EXPECT_EQ(app.input, "");
            EXPECT_EQ(app.cursor, 0u);
            EXPECT_EQ(app.input_hint, "");
        }
        EXPECT_EQ(app.focus, c.focus);
        EXPECT_EQ(app.show_help, c.show_help);
    }
}

// Quitting by command uses the same `KeyResult::Quit` as the q key. The word is trimmed and
// lower-cased first, so " EXIT " works, and text after it is ignored.
TEST(ExecuteCommand, QuitAndExitEndTheClientAsTheHelpSays) {
    for (const char* input : {"quit", " EXIT ", "quit now"}) {
        SCOPED_TRACE(input);
        FakePoster poster;
        App app = insert_app(input, std::string(input).size());
        EXPECT_EQ(press(app, key(KeyCode::Enter), poster), KeyResult::Quit);
        EXPECT_TRUE(poster.posted.empty());
    }
}

// A post longer than a message holds is announced in the log and the status, then cut at a
// character boundary; one that fits says nothing.
TEST(ExecuteCommand, APostOverTheContentSizeIsAnnouncedThenCut) {
    std::string two_byte;  // 150 x U+00E9: 300 bytes, cut to 128 characters (256 bytes)
    for (int i = 0; i < 150; ++i) two_byte += "\u00e9";
    std::string three_byte;  // 100 x U+65E5: 300 bytes, cut to 85 characters (255 bytes)
    for (int i = 0; i < 100; ++i) three_byte += "\u65e5";
    const std::string exact(256, 'x');
    struct Case {
        std::string text;
        // Length in bytes of the prefix that is posted. It can fall below the limit: an 86th
        // three-byte character would end at 258, so the cut is made at 255.
        std::size_t sent;
        std::vector<std::string> logged;
        std::string status;
    };
    const Case cases[] = {
        {two_byte, 256, {"Post is 300 bytes, over the 256 a message holds: only the first 256 are sent"},
         "Post cut from 300 to 256 bytes"},
        {three_byte, 255, {"Post is 300 bytes, over the 256 a message holds: only the first 255 are sent"},
         "Post cut from 300 to 255 bytes"},
        {exact, 256, {}, "Ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        testing::LogCapture log(log::kClientEvents);
        FakePoster poster;
        const std::string input = "post " + c.text;
        App app = insert_app(input, input.size());
        press(app, key(KeyCode::Enter), poster);
        // Stops here if nothing was posted, since the next line reads the first element.
        ASSERT_EQ(poster.posted.size(), 1u);
        EXPECT_EQ(poster.posted[0], c.text.substr(0, c.sent));
        EXPECT_EQ(log.messages(), c.logged);
        for (const auto& e : log.events()) EXPECT_EQ(e.level, spdlog::level::warn);
        // "Ready" in the row that fits exactly shows that the status was not touched: 256 bytes is
        // still within the limit.
        EXPECT_EQ(app.status->text, c.status);
    }
}

// The typed command has the same effect as the c key in Normal mode. The log offset starts at 3 so
// that its reset can be seen.
TEST(ExecuteCommand, ClearCommandEmptiesPanes) {
    FakePoster poster;
    App app = insert_app("clear", 5);
    app.messages->replace(std::vector<data::Message>(2));
    app.logs = {{"INFO", "t", "m"}};
    app.logs_scroll = 3;
    press(app, key(KeyCode::Enter), poster);
    EXPECT_EQ(app.messages->size(), 0u);
    EXPECT_TRUE(app.logs.empty());
    EXPECT_EQ(app.logs_scroll, 0u);
}

// The handler reports this failure by its return value, not by throwing. Mode, text and cursor
// stay put, so pressing Enter again would send "hi" once more.
TEST(ExecuteCommand, AFailedPostThatKeepsTheInputLeavesEverythingForARetry) {
    FakePoster poster;
    poster.outcome = PostOutcome::KeepInput;
    App app = insert_app("post hi", 7);
    press(app, key(KeyCode::Enter), poster);
    EXPECT_EQ(poster.posted, std::vector<std::string>{"hi"});
    EXPECT_EQ(app.mode, InputMode::Insert);
    EXPECT_EQ(app.input, "post hi");
    EXPECT_EQ(app.cursor, 7u);
}

// The error passes through `handle_key` and `run_async` to the caller. The input must still be
// there afterwards, so it may be emptied only once the post handler has returned.
TEST(ExecuteCommand, APostErrorPropagates) {
    FakePoster poster;
    poster.fail = true;
    App app = insert_app("post hi", 7);
    try {
        press(app, key(KeyCode::Enter), poster);
        // Reached only if nothing was thrown. `FAIL` records the failure and returns, so the catch
        // below does not swallow it.
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Tor client task has shut down");
    }
    EXPECT_EQ(app.input, "post hi");
}

// Line feeds and the letters q, c and h arrive as plain text, where the same keys pressed in
// Normal mode would quit, clear or open help. The cursor ends after the pasted bytes: 11 bytes
// inserted at offset 1 put it at 12.
TEST(HandlePaste, PastedTextGoesIntoTheInputLineAndRunsNothing) {
    struct Case {
        const char* name;
        InputMode mode;
        std::string input;
        std::size_t cursor;
        std::string pasted;
        std::string expected_input;
        std::size_t expected_cursor;
    };
    const std::vector<Case> cases = {
        {"insert mode, at the cursor", InputMode::Insert, "ab", 1, "post hi\nq\nc", "apost hi\nq\ncb", 12},
        {"normal mode switches to insert", InputMode::Normal, "", 0, "q\nc\nh", "q\nc\nh", 5},
        {"a multi-byte text keeps its boundaries", InputMode::Insert, "x", 1, "日本", "x日本", 7},
    };
    for (const Case& c : cases) {
        App app;
        app.mode = c.mode;
        app.input = c.input;
        app.cursor = c.cursor;
        // Gives a wrongly run clear something to remove, which the size check below would notice.
        app.messages->replace(std::vector<data::Message>(1));
        handle_paste(app, term::PasteEvent{c.pasted, false});
        EXPECT_EQ(app.input, c.expected_input) << c.name;
        EXPECT_EQ(app.cursor, c.expected_cursor) << c.name;
        EXPECT_EQ(app.mode, InputMode::Insert) << c.name;
        EXPECT_EQ(app.focus, Focus::Input) << c.name;
        EXPECT_FALSE(app.show_help) << c.name;
        EXPECT_EQ(app.messages->size(), 1u) << c.name << ": nothing was cleared";
        EXPECT_EQ(app.status->text, "Ready") << c.name;
    }
}

// What is inserted is a prefix of the paste. With two bytes of room the three-byte character does
// not fit, and the "x" after it is left out too, although it would fit alone. Text and cursor then
// stay unchanged, and the status tells the user.
TEST(HandlePaste, TheInputLineIsBoundedAtACharacterBoundary) {
    App app;
    app.mode = InputMode::Insert;
    app.input = std::string(kMaxInputBytes - 2, 'a');
    app.cursor = 0;
    handle_paste(app, term::PasteEvent{"日x", false});  // 3 bytes, then 1: neither fits whole
    EXPECT_EQ(app.input, std::string(kMaxInputBytes - 2, 'a'));
    EXPECT_EQ(app.cursor, 0u);
    EXPECT_EQ(app.status->text, kPasteCutStatus);

    // The flag in the event is enough to show the cut status, even though all of "abc" fits and is
    // inserted.
    App cut;
    handle_paste(cut, term::PasteEvent{"abc", true});  // the decoder already cut it
    EXPECT_EQ(cut.input, "abc");
    EXPECT_EQ(cut.status->text, kPasteCutStatus);
}

}  // namespace
}  // namespace quorl::tui
