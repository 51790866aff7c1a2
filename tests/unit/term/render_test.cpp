// The renderer checked through a real terminal emulator: what we write must leave libvterm's
// screen equal to our buffer, cell for cell, with colours, bold and cursor.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "term/block.h"
#include "term/buffer.h"
#include "term/char_width.h"
#include "term/control.h"
#include "term/screen.h"
#include "term/style.h"
#include "vterm_screen.h"

namespace quorl::term {
namespace {

using testing::VtermScreen;

// Every cell of the emulator shows what `buffer` holds: text, colour and bold.
void expect_screen_matches(const VtermScreen& vt, const Buffer& buffer) {
    const Rect area = buffer.area();
    for (std::uint16_t y = 0; y < area.height; ++y) {
        for (std::uint16_t x = 0; x < area.width; ++x) {
            const Cell& cell = buffer.at(x, y);
            ASSERT_EQ(vt.text(x, y), cell.symbol) << "cell " << x << "," << y;
            if (cell.is_continuation()) continue;
            std::optional<int> fg;
            if (cell.style.foreground) fg = *cell.style.foreground;
            ASSERT_EQ(vt.foreground(x, y), fg) << "colour of cell " << x << "," << y;
            ASSERT_EQ(vt.bold(x, y), cell.style.bold) << "bold of cell " << x << "," << y;
        }
    }
}

struct Rendered {
    std::string bytes;
    Buffer buffer;
};

template <class Draw>
Rendered render(Screen& screen, Draw draw) {
    Rendered r;
    screen.render(
        [&](Frame& frame) {
            draw(frame);
            r.buffer = frame.buffer();
        },
        r.bytes);
    return r;
}

TEST(Render, FirstFrameShowsTextColoursAndBold) {
    Screen screen({20, 5});
    VtermScreen vt(20, 5);
    Rendered r = render(screen, [](Frame& f) {
        f.buffer().set_string(0, 0, "Hello", Style{}.fg(kCyan).set_bold());
        f.buffer().set_string(2, 1, "world", Style{}.fg(kYellow));
        f.buffer().set_string(5, 2, "bold", Style{}.set_bold());
        f.buffer().set_string(0, 4, "end of screen here!!", Style{}.fg(200));
    });
    vt.feed(r.bytes);
    expect_screen_matches(vt, r.buffer);
    EXPECT_EQ(vt.row(0, 20), "Hello               ");
    EXPECT_EQ(vt.foreground(0, 0), kCyan);
    EXPECT_TRUE(vt.bold(4, 0));
    EXPECT_EQ(vt.foreground(19, 4), 200);
    // The pen is back to default when the frame is done.
    vt.feed("\x1b[4;1HX");
    EXPECT_EQ(vt.foreground(0, 3), std::nullopt);
    EXPECT_FALSE(vt.bold(0, 3));
}

TEST(Render, UnchangedFrameWritesNothingAndOneChangedCellWritesFewBytes) {
    Screen screen({80, 24});
    VtermScreen vt(80, 24);
    auto page = [](char changed) {
        return [changed](Frame& f) {
            for (std::uint16_t y = 0; y < 24; ++y) {
                f.buffer().set_string(0, y, std::string(80, static_cast<char>('a' + y % 26)),
                                      Style{}.fg(kGreen));
            }
            f.buffer().set_string(40, 12, std::string(1, changed), Style{}.fg(kGreen));
        };
    };
    vt.feed(render(screen, page('x')).bytes);
    EXPECT_EQ(render(screen, page('x')).bytes, "");
    Rendered r = render(screen, page('y'));
    // A cursor move, the colour, the character and the reset: nothing of the rest of the page.
    EXPECT_LE(r.bytes.size(), 24u) << r.bytes;
    vt.feed(r.bytes);
    expect_screen_matches(vt, r.buffer);
    EXPECT_EQ(vt.text(40, 12), "y");
}

TEST(Render, ResizeRedrawsEverythingWithoutLeftovers) {
    Screen screen({20, 5});
    VtermScreen vt(20, 5);
    vt.feed(render(screen, [](Frame& f) {
                for (std::uint16_t y = 0; y < 5; ++y)
                    f.buffer().set_string(0, y, std::string(20, 'X'), Style{}.fg(kRed));
            }).bytes);
    screen.resize({12, 3});
    vt.resize(12, 3);
    Rendered r = render(screen, [](Frame& f) {
        EXPECT_EQ(f.area(), (Rect{0, 0, 12, 3}));
        f.buffer().set_string(1, 1, "hi", Style{});
    });
    vt.feed(r.bytes);
    expect_screen_matches(vt, r.buffer);
    EXPECT_EQ(vt.row(0, 12), std::string(12, ' '));
    EXPECT_EQ(vt.row(1, 12), " hi         ");
}

TEST(Render, WideAndCombiningCharactersTakeTheirCells) {
    Screen screen({10, 2});
    VtermScreen vt(10, 2);
    Rendered first = render(screen, [](Frame& f) {
        f.buffer().set_string(0, 0, "a日b", Style{});
        f.buffer().set_string(0, 1, "e\u0301x", Style{});
    });
    vt.feed(first.bytes);
    expect_screen_matches(vt, first.buffer);
    EXPECT_EQ(vt.text(1, 0), "日");
    EXPECT_EQ(vt.text(3, 0), "b");
    EXPECT_EQ(vt.text(0, 1), "e\u0301");
    EXPECT_EQ(vt.text(1, 1), "x");
    // Narrow over wide and wide over narrow, shifted by one column.
    Rendered second = render(screen, [](Frame& f) {
        f.buffer().set_string(0, 0, "本xy", Style{});
        f.buffer().set_string(0, 1, "e語", Style{});
    });
    vt.feed(second.bytes);
    expect_screen_matches(vt, second.buffer);
}

TEST(Render, RandomFrameSequencesKeepTheTerminalEqualToTheBuffer) {
    const std::vector<std::string> pieces = {"a", "b", " ", "日",   "語", "e\u0301",
                                             "é", "ß", "─", "\x1b", "\t"};
    const std::vector<Style> styles = {Style{}, Style{}.fg(kRed), Style{}.set_bold(),
                                       Style{}.fg(kBlue).set_bold(), Style{}.fg(250)};
    std::mt19937 rng(7);
    Screen screen({16, 6});
    VtermScreen vt(16, 6);
    for (int frame = 0; frame < 200; ++frame) {
        Rendered r = render(screen, [&](Frame& f) {
            int writes = static_cast<int>(rng() % 12);
            for (int i = 0; i < writes; ++i) {
                std::string text;
                for (int n = static_cast<int>(rng() % 8); n > 0; --n)
                    text += pieces[rng() % pieces.size()];
                f.buffer().set_string(static_cast<std::uint16_t>(rng() % 16),
                                      static_cast<std::uint16_t>(rng() % 6), text,
                                      styles[rng() % styles.size()]);
            }
            if (rng() % 4 == 0)
                f.buffer().clear(Rect{static_cast<std::uint16_t>(rng() % 16), 0, 3, 6});
        });
        vt.feed(r.bytes);
        ASSERT_NO_FATAL_FAILURE(expect_screen_matches(vt, r.buffer)) << "frame " << frame;
    }
}

TEST(Render, ControlBytesInContentNeverReachTheTerminal) {
    Screen screen({40, 4});
    VtermScreen vt(40, 4);
    vt.feed(render(screen, [](Frame& f) {
                f.buffer().set_string(0, 3, "untouched line", Style{});
            }).bytes);
    const std::string hostile =
        "\x1b]0;pwned\x07"      // OSC: set the window title, BEL
        "\x1b[2J\x1b[H"         // clear screen, home
        "\x1b[?1049l\x1b[?25l"  // leave the alternate screen, hide the cursor
        "\x1b[31m\r\n\x08"      // colour, line break, backspace
        "\xc2\x9b"
        "5A"         // C1 CSI (U+009B): cursor up
        "\x7f\x9b";  // DEL and a stray C1 byte
    Rendered r = render(screen, [&](Frame& f) {
        f.buffer().set_string(0, 0, hostile, Style{});
        f.buffer().set_string(0, 3, "untouched line", Style{});
    });
    const std::size_t props_before = vt.props_set().size();
    vt.feed(r.bytes);
    expect_screen_matches(vt, r.buffer);
    EXPECT_EQ(vt.bells(), 0);
    for (std::size_t i = props_before; i < vt.props_set().size(); ++i) {
        EXPECT_EQ(vt.props_set()[i], VTERM_PROP_CURSORVISIBLE) << "content changed a terminal mode";
    }
    EXPECT_TRUE(vt.row(0, 40).starts_with("\ufffd]0;pwned\ufffd\ufffd[2J\ufffd[H"))
        << vt.row(0, 40);
    EXPECT_TRUE(vt.row(3, 40).starts_with("untouched line"));
    // The only control bytes written are our own CSI sequences.
    for (std::size_t i = 0; i < r.bytes.size(); ++i) {
        auto b = static_cast<unsigned char>(r.bytes[i]);
        if (b == 0x1b) {
            ASSERT_LT(i + 1, r.bytes.size());
            ASSERT_EQ(r.bytes[i + 1], '[');
            i += 2;
            while (i < r.bytes.size() && (r.bytes[i] < 0x40 || r.bytes[i] > 0x7e)) ++i;
            continue;
        }
        ASSERT_FALSE(b < 0x20 || b == 0x7f) << "raw control byte " << int(b) << " at " << i;
        if (b == 0xc2 && i + 1 < r.bytes.size()) {
            auto next = static_cast<unsigned char>(r.bytes[i + 1]);
            ASSERT_FALSE(next >= 0x80 && next <= 0x9f) << "C1 control at " << i;
        }
    }
}

TEST(Render, CursorIsPlacedAndShownOnlyWhenTheFrameAsksForIt) {
    Screen screen({20, 5});
    VtermScreen vt(20, 5);
    vt.feed(render(screen, [](Frame& f) {
                f.buffer().set_string(0, 0, "input", Style{});
                f.set_cursor_position({3, 2});
            }).bytes);
    EXPECT_EQ(vt.cursor().row, 2);
    EXPECT_EQ(vt.cursor().col, 3);
    EXPECT_EQ(vt.cursor_visible(), true);
    // Same frame again: nothing to say.
    EXPECT_EQ(render(screen,
                     [](Frame& f) {
                         f.buffer().set_string(0, 0, "input", Style{});
                         f.set_cursor_position({3, 2});
                     })
                  .bytes,
              "");
    vt.feed(render(screen, [](Frame& f) { f.buffer().set_string(0, 0, "input", Style{}); }).bytes);
    EXPECT_EQ(vt.cursor_visible(), false);
}

// Emoji sequences take two cells by our count; terminals count them their own way (libvterm
// draws a skin-tone modifier or each part of a joined emoji as a wide character of its own).
// The cell after each one is placed absolutely, so the text after them and the border stay
// where the buffer has them, whatever the terminal thought.
TEST(Render, CellsAfterEmojiSequencesStayInTheirColumns) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"emoji presentation selector", "\u2764\uFE0F"},
        {"skin tone modifier", "\U0001F44D\U0001F3FD"},
        {"joined emoji", "\U0001F469\u200D\U0001F469\u200D\U0001F467"},
        {"regional indicator pair", "\U0001F1E9\U0001F1EA"},
        {"keycap", "1\uFE0F\u20E3"},
        {"text-style emoji", "\u2764"},
    };
    constexpr std::uint16_t kW = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Screen screen({kW, 2});
        VtermScreen vt(kW, 2);
        const std::uint16_t after = static_cast<std::uint16_t>(1 + text_width(c.text) * 2);
        auto draw = [&](const char* tail) {
            return [&, tail](Frame& f) {
                f.buffer().set_string(0, 0, "|" + c.text + c.text + tail, Style{}.fg(kGreen));
                f.buffer().set_string(kW - 1, 0, "|", Style{});
            };
        };
        Rendered r = render(screen, draw("xyz"));
        vt.feed(r.bytes);
        EXPECT_EQ(vt.text(after, 0), "x") << r.bytes;
        EXPECT_EQ(vt.text(after + 2, 0), "z");
        EXPECT_EQ(vt.text(kW - 1, 0), "|");
        // Only the cell after the emoji changes: it is still placed where the buffer has it.
        r = render(screen, draw("Xyz"));
        vt.feed(r.bytes);
        EXPECT_EQ(vt.text(after, 0), "X") << r.bytes;
        EXPECT_EQ(vt.text(kW - 1, 0), "|");
    }
}

// Plain text, wide text and combining marks are widths every terminal agrees on: no extra
// cursor placement between their cells.
TEST(Render, CellsOfAgreedWidthAreWrittenInOneRun) {
    Screen screen({20, 1});
    Rendered r = render(screen, [](Frame& f) { f.buffer().set_string(0, 0, "ab日本e\u0301─x", Style{}); });
    EXPECT_NE(r.bytes.find("ab日本e\u0301─x"), std::string::npos) << r.bytes;
}

// A terminal that is not UTF-8 gets no byte above 0x7F: a C1 byte there would be a control.
TEST(Render, AsciiOnlyWritesNoByteAbove0x7F) {
    Screen screen({12, 4});
    screen.set_ascii_only(true);
    VtermScreen vt(12, 4);
    Rendered r = render(screen, [](Frame& f) {
        Block().render(Rect{0, 0, 12, 4}, f.buffer());
        f.buffer().set_string(1, 1, "é日\u2764\uFE0Fz", Style{});
        f.buffer().set_string(1, 2, "\xc2\x9b" "2J\u0080", Style{});
    });
    for (char b : r.bytes) ASSERT_LT(static_cast<unsigned char>(b), 0x80u) << r.bytes;
    vt.feed(r.bytes);
    EXPECT_EQ(vt.row(0, 12), "+----------+");
    EXPECT_EQ(vt.row(1, 12), "|?????z    |");  // é, then two columns each for 日 and the emoji
    EXPECT_EQ(vt.row(2, 12), "|?2J?      |");
    EXPECT_EQ(vt.row(3, 12), "+----------+");
}

}  // namespace
}  // namespace quorl::term
