#include "tui/draw.h"

#include <gtest/gtest.h>

#include <regex>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "support/run_async.h"
#include "term/screen.h"
#include "term/wrap.h"
#include "term/vterm_screen.h"
#include "tui/help_text.h"
#include "tui/keys.h"

namespace quorl::tui {
namespace {

using term::testing::VtermScreen;

// The client's frames as a terminal shows them: draw, diff, feed libvterm.
struct Terminal {
    int width;
    int height;
    VtermScreen vt;
    term::Screen screen;
    DrawCache cache;

    Terminal(int w, int h) : width(w), height(h), vt(w, h), screen({std::uint16_t(w), std::uint16_t(h)}) {}

    void frame(App& app) {
        std::string out;
        screen.render([&](term::Frame& f) { draw(f, app, cache); }, out);
        vt.feed(out);
    }
    std::string row(int y) const { return vt.row(y, width); }
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (int y = 0; y < height; ++y) out.push_back(row(y));
        return out;
    }
    // Column of the first cell of `needle` in row y (in characters), or -1.
    int find(int y, std::string_view needle) const {
        for (int x = 0; x < width; ++x) {
            std::string rest;
            for (int i = x; i < width && rest.size() < needle.size() + 8; ++i) rest += vt.text(i, y);
            if (rest.rfind(needle, 0) == 0) return x;
        }
        return -1;
    }
};

data::Message message(std::string_view text) {
    data::Message m;
    for (std::size_t i = 0; i < text.size() && i < m.content.size(); ++i) m.content[i] = static_cast<std::uint8_t>(text[i]);
    m.message_id[0] = static_cast<std::uint8_t>(text.size());
    for (std::size_t i = 0; i < text.size() && i + 1 < m.message_id.size(); ++i) m.message_id[i + 1] = text[i];
    return m;
}

std::vector<data::Message> numbered_messages(int n) {
    std::vector<data::Message> out;
    for (int i = 0; i < n; ++i) out.push_back(message("message " + std::to_string(i)));
    return out;
}

// 100 x 30: title rows 0-2, Messages x 0-69 rows 3-26 (22 inner rows), Stats x 70-99 rows
// 3-10, Logs rows 11-26 (14 inner rows), input rows 27-29.
constexpr int kW = 100, kH = 30;
constexpr int kMessagesTop = 3, kLogsTop = 11, kInputTop = 27;

// The content of a message as drawn: decoded lossily, trailing NUL padding gone, NULs inside kept.
TEST(MessageText, DecodesLossilyWithoutTheTrailingPadding) {
    struct Case {
        std::string content;
        std::string text;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"hello", "hello"},
        {"", ""},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"bad \xFF byte", "bad " + fffd + " byte"},
        {"cut \xE2\x82", "cut " + fffd},         // a truncated sequence just before the padding
        {"\xC3", fffd},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {std::string(data::kContentBytes, 'x'), std::string(data::kContentBytes, 'x')},  // no padding at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        data::Message message;
        ASSERT_LE(c.content.size(), message.content.size());
        std::memcpy(message.content.data(), c.content.data(), c.content.size());
        EXPECT_EQ(message_text(message), c.text);
    }
}

// A long list, first with nothing kept and then with kept and changed messages interleaved:
// every message gets the lines it would get alone, in its own place, and the offsets add up.
TEST(DrawCache, ALongListIsWrappedAsEachMessageAlone) {
    std::vector<data::Message> list;
    for (int i = 0; i < 3001; ++i) {
        std::string text = "message " + std::to_string(i);
        for (int k = 0; k < i % 37; ++k) text += k % 5 == 0 ? " wrap-able" : " word";
        // Wide, combining, invalid and format characters count as they are drawn.
        if (i % 7 == 3) text += " 日本語日本語日本語 e\u0301 \xff\xc3 \u202e\u200b--x";
        auto m = message(text);
        m.message_id[30] = static_cast<std::uint8_t>(i & 0xff);
        m.message_id[31] = static_cast<std::uint8_t>(i >> 8);
        list.push_back(m);
    }
    DrawCache cache;
    const std::size_t width = 40;
    auto check = [&](std::uint64_t version) {
        // Each frame counts a share of what is not counted yet, until everything is; the
        // lines are built apart from the counts.
        const DrawCache::MessageLayout* layout = &cache.messages(list, version, width);
        while (layout->uncounted > 0) {
            const std::size_t before = layout->uncounted;
            layout = &cache.messages(list, version, width);
            ASSERT_LT(layout->uncounted, before);
        }
        ASSERT_EQ(layout->wrapped.size(), list.size());
        ASSERT_EQ(layout->offsets.size(), list.size() + 1);
        std::size_t total = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(layout->wrapped[i]);
            const auto expected = term::wrap_optimal_fit(message_text(list[i]), width);
            EXPECT_EQ(layout->wrapped[i]->line_count(), expected.size());
            EXPECT_EQ(layout->wrapped[i]->lines(), expected);
            EXPECT_EQ(layout->offsets[i], total);
            total += expected.size() + 2;
        }
        EXPECT_EQ(layout->offsets.back(), total);
    };
    check(1);
    // Every other message changes under its identifier: the fresh ones are interleaved with kept ones.
    for (std::size_t i = 1; i < list.size(); i += 2) list[i].content[0] = 'M';
    check(2);
    // Messages leave at the front, a block moves far away, others arrive at the end.
    list.erase(list.begin(), list.begin() + 7);
    std::rotate(list.begin() + 100, list.begin() + 200, list.begin() + 1500);
    for (int i = 0; i < 3; ++i) list.push_back(message("arrived " + std::to_string(i)));
    check(3);
}

TEST(Draw, PaneTitlesWithAndWithoutCounts) {
    Terminal t(kW, kH);
    App app;
    t.frame(app);
    EXPECT_GE(t.find(kMessagesTop, "Messages"), 0);
    EXPECT_EQ(t.find(kMessagesTop, "Messages ("), -1);
    EXPECT_GE(t.find(kMessagesTop + 1, "No messages yet..."), 0);
    EXPECT_GE(t.find(kLogsTop, "Logs"), 0);
    EXPECT_EQ(t.find(kLogsTop, "Logs ("), -1);
    EXPECT_GE(t.find(kLogsTop + 1, "No logs yet..."), 0);
    EXPECT_GE(t.find(kMessagesTop, "Stats"), 0);
    EXPECT_GE(t.find(1, std::string(kTitleText)), 0);
    EXPECT_GE(t.find(kInputTop, std::string(kNormalInputTitle)), 0);

    app.messages->replace({message("a"), message("b"), message("c")});
    app.logs = {{"INFO", "quorl::it::client::tui", "x"}, {"INFO", "quorl::it::client::tui", "y"}};
    app.mode = InputMode::Insert;
    t.frame(app);
    EXPECT_GE(t.find(kMessagesTop, "Messages (3 total)"), 0);
    EXPECT_GE(t.find(kLogsTop, "Logs (2 total)"), 0);
    EXPECT_GE(t.find(kInputTop, "Input [INSERT]"), 0);
}

TEST(Draw, BorderColoursFollowFocusAndMode) {
    Terminal t(kW, kH);
    App app;
    t.frame(app);
    EXPECT_EQ(t.vt.foreground(0, kMessagesTop + 1), term::kWhite);
    EXPECT_EQ(t.vt.foreground(70, kLogsTop + 1), term::kWhite);
    EXPECT_EQ(t.vt.foreground(0, kInputTop + 1), term::kBlue);
    EXPECT_EQ(t.vt.foreground(0, 1), term::kCyan);
    EXPECT_EQ(t.vt.foreground(70, kMessagesTop + 1), term::kCyan);
    app.focus = Focus::Messages;
    t.frame(app);
    EXPECT_EQ(t.vt.foreground(0, kMessagesTop + 1), term::kYellow);
    app.focus = Focus::Logs;
    app.mode = InputMode::Insert;
    t.frame(app);
    EXPECT_EQ(t.vt.foreground(0, kMessagesTop + 1), term::kWhite);
    EXPECT_EQ(t.vt.foreground(70, kLogsTop + 1), term::kYellow);
    EXPECT_EQ(t.vt.foreground(0, kInputTop + 1), term::kYellow);
}

TEST(Draw, MessagesAlternateWhiteAndGrayUnderAGreenBoldName) {
    Terminal t(kW, kH);
    App app;
    app.messages->replace({message("hello"), message("world"), message("third")});  // NUL-padded to 256 bytes
    t.frame(app);
    const int top = kMessagesTop + 1;
    // Each message: header, content, blank line.
    EXPECT_EQ(t.find(top, "Anonymous:"), 1);
    EXPECT_EQ(t.vt.foreground(1, top), term::kGreen);
    EXPECT_TRUE(t.vt.bold(1, top));
    EXPECT_EQ(t.vt.foreground(10, top), std::nullopt);  // ":" unstyled
    EXPECT_FALSE(t.vt.bold(10, top));
    EXPECT_EQ(t.find(top + 1, "│ hello"), 1);  // content lines start with the gutter
    EXPECT_EQ(t.vt.foreground(1, top + 1), term::kGray);
    EXPECT_EQ(t.vt.text(8, top + 1), " ");  // the NULs are gone, not drawn
    EXPECT_EQ(t.find(top + 2, std::string(60, ' ')), 1);
    const int hello = 3, world = 3, third = 3;
    EXPECT_EQ(t.vt.foreground(hello, top + 1), term::kWhite);
    EXPECT_EQ(t.vt.text(world, top + 4), "w");
    EXPECT_EQ(t.vt.foreground(world, top + 4), term::kGray);
    EXPECT_EQ(t.vt.text(third, top + 7), "t");
    EXPECT_EQ(t.vt.foreground(third, top + 7), term::kWhite);
}

TEST(Draw, EndIsStoredBackAsTheLastScreenful) {
    struct Case {
        int messages;
        std::size_t scroll;
        std::size_t stored;
    };
    // Inner height 22; each message takes three lines.
    const std::vector<Case> cases = {
        {10, kScrollEnd, 30 - 22}, {10, 5, 5}, {10, 9, 8}, {7, kScrollEnd, 0}, {3, kScrollEnd, 0}, {3, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messages);
        Terminal t(kW, kH);
        App app;
        app.messages->replace(numbered_messages(c.messages));
        app.messages_scroll = c.scroll;
        app.messages_follow = false;  // as after scrolling up
        t.frame(app);
        EXPECT_EQ(app.messages_scroll, c.stored);
    }
    // At the end, the last content line sits just above the final blank line.
    Terminal t(kW, kH);
    App app;
    app.messages->replace(numbered_messages(10));
    app.messages_scroll = kScrollEnd;
    t.frame(app);
    EXPECT_EQ(t.find(kMessagesTop + 21, "│ message 9"), 1);
}

TEST(Draw, DownPastTheEndChangesNothingVisible) {
    Terminal t(kW, kH);
    App app;
    app.messages->replace(numbered_messages(10));
    app.messages_scroll = kScrollEnd;
    t.frame(app);
    const auto at_end = t.rows();
    for (int i = 0; i < 3; ++i) {
        ++app.messages_scroll;  // what Down does
        t.frame(app);
        EXPECT_EQ(app.messages_scroll, 8u);
        EXPECT_EQ(t.rows(), at_end);
    }
}

// A log entry reads whole at every width people use: its first row starts with the time (gray)
// and the level (its colour, bold), the message follows, and the rows after it are indented by
// two. The target is not shown. At 80 columns the Logs pane is 24 wide.
TEST(Draw, LogEntriesReadWholeWithTheirTimeAndLevelAtEveryWidth) {
    const std::string message = "Failed To Sync Messages: Every known node failed lately";
    for (int width : {80, 100, 200}) {
        SCOPED_TRACE(width);
        Terminal t(width, kH);
        App app;
        app.logs = {
            {"INFO", "quorl::it::client::tui", "Synced 0 Messages..", "12:00:00"},
            {"WARN", "quorl::it::client::tui", message, "12:00:05"},
        };
        t.frame(app);
        const int y = kLogsTop + 1;  // newest first
        const int x = t.find(y, "12:00:05 [WARN]");
        ASSERT_GT(x, width / 2) << t.row(y);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(t.vt.foreground(x + i, y), term::kGray);
        for (int i = 9; i < 15; ++i) {
            EXPECT_EQ(t.vt.foreground(x + i, y), term::kYellow);
            EXPECT_TRUE(t.vt.bold(x + i, y));
        }
        const int pane_right = width - 2;  // the column before the right border
        auto pane_text = [&](int row, int from) {
            std::string text;
            for (int i = from; i <= pane_right; ++i) text += t.vt.text(i, row);
            return text;
        };
        // The entry's rows, joined, are the message; the rows after the first are indented.
        std::string joined = pane_text(y, x + 15);
        int row = y + 1;
        for (; row < kInputTop && t.find(row, "12:00:00 [INFO]") != x; ++row) {
            EXPECT_EQ(pane_text(row, x).rfind("  ", 0), 0u) << t.row(row);
            EXPECT_NE(t.vt.text(x + 2, row), " ") << t.row(row);
            joined += " " + pane_text(row, x);
        }
        EXPECT_EQ(std::regex_replace(std::regex_replace(joined, std::regex(" +"), " "), std::regex("^ | $"), ""),
                  message);
        ASSERT_LT(row, kInputTop);
        EXPECT_EQ(t.find(row, "12:00:00 [INFO]"), x);
        EXPECT_EQ(t.vt.foreground(x + 10, row), term::kGreen);
        EXPECT_EQ(t.find(row, "quorl::"), -1);
    }
}

// Entries without a time, and panes too narrow for the head: the level, then nothing, but
// never a broken head.
TEST(Draw, LogHeadGivesWayInNarrowPanes) {
    const struct {
        std::size_t wrap_width;
        std::string time;
        std::string head;
    } cases[] = {
        {54, "12:00:05", "12:00:05 [WARN] "},
        {16, "12:00:05", "12:00:05 [WARN] "},
        {15, "12:00:05", "[WARN] "},
        {54, "", "[WARN] "},
        {7, "", "[WARN] "},
        {6, "12:00:05", ""},
        {0, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log_line_head(LogEntry{"WARN", "t", "m", c.time}, c.wrap_width), c.head) << c.wrap_width;
    }
}

TEST(Draw, ScrollbarOnlyWhenTheLinesExceedTheHeight) {
    // Logs inner height is 14.
    for (int entries : {14, 15}) {
        SCOPED_TRACE(entries);
        Terminal t(kW, kH);
        App app;
        for (int i = 0; i < entries; ++i) app.logs.push_back({"INFO", "t", std::to_string(i)});
        t.frame(app);
        const bool bar = entries > 14;
        EXPECT_EQ(t.vt.text(kW - 1, kLogsTop + 1), bar ? "↑" : "│");
        EXPECT_EQ(t.vt.text(kW - 1, kLogsTop + 14), bar ? "↓" : "│");
        EXPECT_EQ(t.vt.text(kW - 1, kLogsTop), "┐");
    }
}

// The input box shows the row that holds the cursor, and the cursor sits where the box drew
// the text before it, counted in terminal columns.
TEST(Draw, TheInputViewFollowsTheCursorCountedInColumns) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t cursor;
        std::string shown;  // the start of the input box's one row
        int column;         // of the terminal cursor
    };
    std::string wide_wrap;  // 60 wide characters: 49 fill the 98 columns of the first row
    for (int i = 0; i < 60; ++i) wide_wrap += "日";
    const Case cases[] = {
        {"second line", "ab\ncd", 5, "cd", 1 + 2},
        {"back on the first line", "ab\ncd", 1, "ab", 1 + 1},
        {"a full row wraps", std::string(100, 'x'), 100, "xx ", 1 + 2},
        {"a row filled exactly puts the cursor on the next", std::string(98, 'y'), 98, " ", 1},
        {"wide characters take two columns", "日本語", 9, "日本語", 1 + 6},
        {"between wide characters", "日本語", 3, "日本語", 1 + 2},
        {"a combining mark takes none", "e\u0301e\u0301x", 7, "e\u0301e\u0301x", 1 + 3},
        {"wide text wraps where the box wraps it", wide_wrap, wide_wrap.size(), "日日日日日日日日日日日 ", 1 + 22},
        {"words wrap, and the cursor follows them", std::string(90, 'a') + " bbbbbbbbbbbb", 103, " bbbbbbbbbbbb", 1 + 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t(kW, kH);
        App app;
        app.mode = InputMode::Insert;
        app.input = c.input;
        app.cursor = c.cursor;
        t.frame(app);
        EXPECT_EQ(t.vt.cursor_visible(), true);
        EXPECT_EQ(t.vt.cursor().row, kInputTop + 1);  // never on the border
        EXPECT_EQ(t.vt.cursor().col, c.column);
        EXPECT_EQ(t.find(kInputTop + 1, c.shown), 1) << t.row(kInputTop + 1);
    }
    // In Normal mode the box shows the same row, without the cursor.
    Terminal t(kW, kH);
    App app;
    app.input = "ab\ncd";
    app.cursor = 5;
    t.frame(app);
    EXPECT_EQ(t.vt.cursor_visible(), false);
    EXPECT_EQ(t.find(kInputTop + 1, "cd"), 1);
}

// Typed as a user types: the cursor ends after the last character typed.
TEST(Draw, CjkTypedInInsertModeLeavesTheCursorAfterTheLastCharacter) {
    Terminal t(kW, kH);
    App app;
    auto press = [&](const term::KeyEvent& key) {
        testing::run_async(handle_key(app, key, [](std::string) -> boost::asio::awaitable<PostOutcome> {
            co_return PostOutcome::Posted;
        }));
    };
    press(term::KeyEvent::ch(U'i'));
    for (char32_t c : std::u32string(U"post 你好，世界")) press(term::KeyEvent::ch(c));
    t.frame(app);
    // "post " is 5 columns, then five wide characters of 2 columns each.
    EXPECT_EQ(t.vt.cursor().col, 1 + 5 + 10);
    EXPECT_EQ(t.vt.cursor().row, kInputTop + 1);
    EXPECT_EQ(t.vt.text(1 + 5 + 8, kInputTop + 1), "界");
    EXPECT_EQ(t.vt.text(1 + 5 + 10, kInputTop + 1), " ");
    press(term::KeyEvent::key(term::KeyCode::Left));
    t.frame(app);
    EXPECT_EQ(t.vt.cursor().col, 1 + 5 + 8);  // on the last character, not inside it
}

// While the view is at its end, new messages come into view without a key; once the reader
// scrolls up the view stays where it is, and End follows again.
TEST(Draw, TheMessagesPaneFollowsTheNewestUntilTheReaderScrollsUp) {
    Terminal t(kW, kH);
    App app;
    auto press = [&](term::KeyCode code) {
        testing::run_async(handle_key(app, term::KeyEvent::key(code), [](std::string) -> boost::asio::awaitable<PostOutcome> {
            co_return PostOutcome::Posted;
        }));
    };
    auto visible = [&](std::string_view text) {
        for (int y = kMessagesTop + 1; y < kInputTop - 1; ++y)
            if (t.find(y, text) >= 0) return true;
        return false;
    };
    auto list = numbered_messages(20);  // 60 lines in 22 rows
    app.messages->replace(list);
    t.frame(app);
    EXPECT_TRUE(visible("message 19"));
    EXPECT_FALSE(visible("message 0 "));
    for (int n = 20; n < 23; ++n) {  // the sync task swaps in a longer list; no key is pressed
        list.push_back(message("message " + std::to_string(n)));
        app.messages->replace(list);
        t.frame(app);
        EXPECT_TRUE(visible("message " + std::to_string(n)));
    }

    app.focus = Focus::Messages;
    auto add = [&](int n) {
        list.push_back(message("message " + std::to_string(n)));
        app.messages->replace(list);
        t.frame(app);
    };
    // One line up and down again: back at the end, following.
    press(term::KeyCode::Up);
    t.frame(app);
    press(term::KeyCode::Down);
    t.frame(app);
    add(23);
    EXPECT_TRUE(visible("message 23"));

    // Scrolled up, the text stays where it is.
    press(term::KeyCode::Up);
    t.frame(app);
    auto text_of_row = [&](int y) {
        std::string out;
        for (int x = 1; x < 60; ++x) out += t.vt.text(x, y);
        return out;
    };
    const std::string before = text_of_row(kMessagesTop + 5);
    add(24);
    EXPECT_FALSE(visible("message 24"));
    EXPECT_EQ(text_of_row(kMessagesTop + 5), before);

    press(term::KeyCode::End);
    add(25);
    EXPECT_TRUE(visible("message 25"));
    press(term::KeyCode::Home);
    add(26);
    EXPECT_TRUE(visible("message 0"));
    EXPECT_FALSE(visible("message 26"));
    press(term::KeyCode::End);
    add(27);
    EXPECT_TRUE(visible("message 27"));
}

// Every message carries the time it was written; one's own posts are marked.
TEST(Draw, MessageHeadersShowTheTimeAndMarkOwnPosts) {
    Terminal t(kW, kH);
    App app;
    auto mine = message("mine");
    auto theirs = message("theirs!");
    std::tm written{};
    written.tm_year = 2026 - 1900;
    written.tm_mday = 17;
    written.tm_hour = 9;
    written.tm_min = 41;
    written.tm_sec = 7;
    written.tm_isdst = -1;
    mine.timestamp = static_cast<std::uint64_t>(std::mktime(&written));
    theirs.timestamp = mine.timestamp + 60;
    app.own_posts->add(mine.message_id);
    app.messages->replace({mine, theirs});
    t.frame(app);
    const int top = kMessagesTop + 1;
    EXPECT_EQ(t.find(top, "Anonymous (you): 09:41:07"), 1) << t.row(top);
    EXPECT_EQ(t.vt.foreground(11, top), term::kCyan);   // " (you)"
    EXPECT_EQ(t.vt.foreground(18, top), term::kGray);   // the time
    EXPECT_EQ(t.find(top + 3, "Anonymous: 09:42:07"), 1) << t.row(top + 3);
}

TEST(Draw, StatsShowCountersAndLoadingWhileTheStatusIsBusy) {
    Terminal t(kW, kH);
    App app;
    t.frame(app);
    EXPECT_GE(t.find(kMessagesTop + 1, "Tor Clients: 0"), 0);
    EXPECT_GE(t.find(kMessagesTop + 2, "Receiving: 0"), 0);
    EXPECT_GE(t.find(kMessagesTop + 3, "Unread: 0"), 0);
    EXPECT_GE(t.find(kMessagesTop + 4, "Node: none yet"), 0);
    EXPECT_GE(t.find(kMessagesTop + 5, "Status: Ready"), 0);
    const int x = t.find(kMessagesTop + 3, "Unread: 0");
    EXPECT_EQ(t.vt.foreground(x, kMessagesTop + 3), term::kCyan);
    EXPECT_EQ(t.vt.foreground(x + 8, kMessagesTop + 3), term::kRed);
    {
        std::unique_lock busy(app.status->mutex);
        t.frame(app);
    }
    EXPECT_GE(t.find(kMessagesTop + 5, "Status: Loading..."), 0);
    // The counters are drawn as they are set.
    app.tor_clients->store(3);
    app.receiving->store(12);
    app.unread->store(4);
    app.node->set("abcdefgh\u2026");
    t.frame(app);
    EXPECT_GE(t.find(kMessagesTop + 1, "Tor Clients: 3"), 0);
    EXPECT_GE(t.find(kMessagesTop + 2, "Receiving: 12"), 0);
    EXPECT_GE(t.find(kMessagesTop + 3, "Unread: 4"), 0);
    EXPECT_GE(t.find(kMessagesTop + 4, "Node: abcdefgh\u2026"), 0);
}

TEST(Draw, HelpWindowCoversThePanesAndTheyComeBack) {
    Terminal t(kW, 50);
    App app;
    app.messages->replace(numbered_messages(20));
    app.logs = {{"INFO", "t", "log line"}};
    t.frame(app);
    const auto before = t.rows();

    app.show_help = true;
    t.frame(app);
    // Centred: rows 7..41 (70 % of 50 = 35), columns 20..79 (60 % of 100).
    EXPECT_EQ(t.find(8, "Quorl Help"), 21);
    EXPECT_EQ(t.vt.foreground(21, 8), term::kCyan);
    EXPECT_TRUE(t.vt.bold(21, 8));
    EXPECT_GE(t.find(7, "Help"), 20);
    EXPECT_EQ(t.vt.foreground(20, 8), term::kYellow);
    EXPECT_EQ(t.find(8 + 14, "  \\+Enter   - Insert newline (backslash+enter)"), 21);
    EXPECT_EQ(t.find(8 + 32, "Press 'h' to close this help"), 21);
    EXPECT_EQ(t.vt.text(50, 8 + 2), " ");  // cleared, not the message text beneath
    EXPECT_NE(t.rows(), before);

    app.show_help = false;
    t.frame(app);
    EXPECT_EQ(t.rows(), before);
}

TEST(Draw, AMessageOfEscapeSequencesIsDrawnInert) {
    Terminal t(kW, kH);
    App app;
    app.messages->replace({message("\x1b[2J\x1b]0;title\x07\x1b[31mred\r\x9b" "1m")});
    app.logs = {{"INFO", "t\x1b[5m", "\x1b[H\x07"}};
    t.frame(app);
    EXPECT_EQ(t.vt.bells(), 0);
    EXPECT_GE(t.find(1, std::string(kTitleText)), 0);  // not cleared
    const int y = kMessagesTop + 2;
    EXPECT_EQ(t.vt.text(3, y), "\xef\xbf\xbd");
    EXPECT_EQ(t.vt.text(4, y), "[");
    EXPECT_EQ(t.vt.foreground(7, y), term::kWhite);
    EXPECT_NE(t.find(y, "red"), -1);
    EXPECT_EQ(t.vt.foreground(t.find(y, "red"), y), term::kWhite);
}

// Lines kept between frames give exactly the frame that wrapping afresh gives.
TEST(Draw, CachedFramesEqualFreshFrames) {
    App app;
    DrawCache cache;
    auto compare = [&](std::uint16_t w, std::uint16_t h, const char* step) {
        SCOPED_TRACE(step);
        term::Buffer fresh(term::Rect{0, 0, w, h}), cached(term::Rect{0, 0, w, h});
        term::Frame ff(fresh), cf(cached);
        std::size_t ms = app.messages_scroll, ls = app.logs_scroll;
        draw(ff, app);
        std::size_t fresh_ms = app.messages_scroll, fresh_ls = app.logs_scroll;
        app.messages_scroll = ms;
        app.logs_scroll = ls;
        draw(cf, app, cache);
        EXPECT_EQ(app.messages_scroll, fresh_ms);
        EXPECT_EQ(app.logs_scroll, fresh_ls);
        EXPECT_TRUE(fresh.cells() == cached.cells());
    };
    app.messages->replace({message("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu"),
                           message("short")});
    app.logs = {{"INFO", "a", "the same text"}, {"WARN", "a much longer target name", "the same text"}};
    compare(100, 30, "first");
    compare(100, 30, "unchanged");
    compare(60, 30, "narrower");
    app.messages->replace({message("short"), message("new text that is new and wraps somewhere along the way")});
    compare(60, 30, "list replaced, same ids reused");
    auto changed = message("short");
    changed.content[0] = 'S';  // same identifier, other content
    app.messages->replace({changed});
    compare(60, 30, "content under a known id");
    app.logs.push_back({"ERROR", "b", "fresh entry"});
    app.logs_scroll = kScrollEnd;
    compare(60, 12, "log appended, scrolled to the end");
    app.logs.clear();
    compare(60, 12, "logs cleared");
}

// A message's own blank lines and a line reading "Anonymous:" keep the gutter of its content:
// only a real header starts at the pane's edge.
TEST(Draw, MessageBoundariesCannotBeImitated) {
    Terminal t(kW, kH);
    App app;
    app.messages->replace({message("first\n\nAnonymous:\nforged"), message("second")});
    t.frame(app);
    const int top = kMessagesTop + 1;
    // A real header carries the message's time; the forged line cannot.
    const std::string first_row = t.row(top);
    const std::string kHeader = first_row.substr(first_row.find("Anonymous: "), 19);
    const std::vector<std::string> expected = {
        kHeader, "│ first", "│", "│ Anonymous:", "│ forged", "", kHeader, "│ second", "",
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::string row;
        for (int x = 1; x < 69; ++x) row += t.vt.text(x, top + static_cast<int>(i));
        row.erase(row.find_last_not_of(' ') + 1);
        EXPECT_EQ(row, expected[i]) << "row " << i;
    }
    EXPECT_EQ(t.vt.foreground(1, top + 3), term::kGray);  // the gutter, not the green header
    EXPECT_FALSE(t.vt.bold(3, top + 3));
}

TEST(Draw, TabsInAMessageAreExpanded) {
    Terminal t(kW, kH);
    App app;
    app.messages->replace({message("a\tb")});
    t.frame(app);
    EXPECT_EQ(t.find(kMessagesTop + 2, "│ a       b"), 1);
}

// Scrolled up, the reader stays on the same text while old messages leave the front of the
// list (every sync does that as they leave the window) and new ones arrive at the end, and
// when the pane's width changes.
TEST(Draw, AScrolledUpReadingPositionStaysOnItsMessage) {
    App app;
    auto list = numbered_messages(40);  // 120 lines
    app.messages->replace(list);
    app.focus = Focus::Messages;
    app.messages_follow = false;
    app.messages_scroll = 31;  // "message 10" at the top, then its content
    auto top_rows = [&](Terminal& t) {
        std::vector<std::string> rows;
        for (int y = kMessagesTop + 1; y < kMessagesTop + 6; ++y) {
            std::string row;  // the Messages pane without its border and scrollbar
            for (int x = 1; x < 69; ++x) row += t.vt.text(x, y);
            rows.push_back(row);
        }
        return rows;
    };
    Terminal t(kW, kH);
    t.frame(app);
    const auto before = top_rows(t);
    EXPECT_NE(before[0].find("message 10"), std::string::npos) << before[0];

    list.erase(list.begin(), list.begin() + 5);  // five leave the front
    list.push_back(message("message 40"));
    app.messages->replace(list);
    t.frame(app);
    EXPECT_EQ(top_rows(t), before);
    EXPECT_FALSE(app.messages_follow);
    EXPECT_EQ(app.messages_scroll, 31u - 15u);

    // A key pressed in the same tick as a change still counts.
    testing::run_async(handle_key(app, term::KeyEvent::key(term::KeyCode::Down),
                                  [](std::string) -> boost::asio::awaitable<PostOutcome> { co_return PostOutcome::Posted; }));
    list.erase(list.begin(), list.begin() + 3);
    app.messages->replace(list);
    t.frame(app);
    EXPECT_EQ(top_rows(t)[0], before[1]);

    // The message at the top left too: the view goes to the top of what is left.
    list.erase(list.begin(), list.begin() + 10);
    app.messages->replace(list);
    t.frame(app);
    EXPECT_EQ(app.messages_scroll, 0u);
    EXPECT_FALSE(app.messages_follow);

    // Another width: the same message stays at the top.
    app.messages_scroll = 9;  // "message 21" header
    Terminal narrow(60, kH);
    narrow.frame(app);
    const std::string header = narrow.row(kMessagesTop + 1);
    Terminal wide(kW, kH);
    wide.frame(app);
    EXPECT_NE(wide.row(kMessagesTop + 2).find("message 21"), std::string::npos) << header;
}

// A list too long to count in one frame: the first frame already shows exactly the lines that
// counting everything shows, following the end or scrolled up; while the counts arrive over
// the next frames, a scrolled-up reader stays on the same text, and Home is still the top.
TEST(Draw, AColdFrameOfALongListShowsWhatCountingEverythingShows) {
    std::vector<data::Message> list;
    for (int i = 0; i < 4000; ++i) {
        std::string text = "message " + std::to_string(i);
        for (int k = 0; k < 10 + i % 23; ++k) text += k % 3 == 0 ? " 日本語" : k % 3 == 1 ? " e\u0301te\u0301" : " word";
        list.push_back(message(text.substr(0, data::kContentBytes)));
        list.back().message_id[30] = static_cast<std::uint8_t>(i & 0xff);
        list.back().message_id[31] = static_cast<std::uint8_t>(i >> 8);
    }
    auto pane_rows = [](const Terminal& t) {  // without the border and the scrollbar
        std::vector<std::string> rows;
        for (int y = kMessagesTop + 1; y < kInputTop - 1; ++y) {
            std::string row;
            for (int x = 1; x < 69; ++x) row += t.vt.text(x, y);
            rows.push_back(row);
        }
        return rows;
    };
    App settled_app;
    settled_app.messages->replace(list);
    Terminal settled(kW, kH);
    for (int i = 0; i < 40; ++i) settled.frame(settled_app);

    App app;
    app.messages->replace(list);
    Terminal cold(kW, kH);
    cold.frame(app);
    EXPECT_EQ(pane_rows(cold), pane_rows(settled));
    EXPECT_NE(pane_rows(cold)[0], std::string(68, ' '));

    // Scrolled up far from the end: the rows shown stay while the counts arrive.
    App reader;
    reader.messages->replace(list);
    reader.messages_follow = false;
    reader.messages_scroll = 5000;
    Terminal scrolled(kW, kH);
    scrolled.frame(reader);
    const auto first_view = pane_rows(scrolled);
    EXPECT_FALSE(reader.messages_follow);
    for (int i = 0; i < 40; ++i) {
        scrolled.frame(reader);
        ASSERT_EQ(pane_rows(scrolled), first_view) << "frame " << i;
    }
    // The same text as the fully counted layout shows at the offset the reader ended on.
    settled_app.messages_follow = false;
    settled_app.messages_scroll = reader.messages_scroll;
    settled.frame(settled_app);
    EXPECT_EQ(pane_rows(settled), first_view);

    // Home from a cold frame scrolled up: the first message, whatever the counts did.
    App home;
    home.messages->replace(list);
    home.messages_follow = false;
    home.messages_scroll = 5000;
    home.focus = Focus::Messages;
    Terminal top(kW, kH);
    top.frame(home);
    testing::run_async(handle_key(home, term::KeyEvent::key(term::KeyCode::Home),
                                  [](std::string) -> boost::asio::awaitable<PostOutcome> { co_return PostOutcome::Posted; }));
    ASSERT_EQ(home.messages_scroll, 0u);
    top.frame(home);
    EXPECT_NE(top.row(kMessagesTop + 2).find("message 0 "), std::string::npos) << top.row(kMessagesTop + 2);
}

}  // namespace
}  // namespace quorl::tui
