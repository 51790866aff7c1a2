// The renderer checked through a real terminal emulator: what we write must leave libvterm's
// screen equal to our buffer, cell for cell, with colours, bold and cursor.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "term/buffer.h"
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

}  // namespace
}  // namespace quorl::term
