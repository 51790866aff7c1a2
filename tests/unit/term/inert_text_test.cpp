// Text from outside that could change how a terminal shows other cells, written through the
// buffer and read back by a real terminal emulator: it never reaches a cell, and the cells
// around the text stay as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term/block.h"
#include "term/buffer.h"
#include "term/char_width.h"
#include "term/screen.h"
#include "util/utf8.h"
#include "vterm_screen.h"

namespace quorl::term {
namespace {

using testing::VtermScreen;

// The classes that must never reach a cell, listed here independently of the code under test.
bool hostile(char32_t c) {
    const bool control = c < 0x20 || (c >= 0x7f && c < 0xa0);
    const bool bidi = (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x200e ||
                      c == 0x200f || c == 0x061c;
    const bool zero_width_format = (c >= 0x200b && c <= 0x200d) || (c >= 0x2060 && c <= 0x2064) ||
                                   c == 0xfeff || c == 0x00ad || c == 0x180e || (c >= 0xfff9 && c <= 0xfffb) ||
                                   c == 0xe0001 || (c >= 0xe0020 && c <= 0xe007f) || (c >= 0x0600 && c <= 0x0605);
    const bool separator = c == 0x2028 || c == 0x2029;
    const bool unsized = c == 0x0378 || c == 0xfffe || c == 0xffff || c == 0x10ffff || c == 0x2065;
    return control || bidi || zero_width_format || separator || unsized;
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    while (!text.empty()) {
        Utf8Step step = decode_utf8(text);
        out.push_back(step.code_point);
        text.remove_prefix(step.length);
    }
    return out;
}

struct Hostile {
    const char* name;
    std::string text;
};

const std::vector<Hostile>& hostile_strings() {
    static const std::vector<Hostile> cases = {
        {"right-to-left override", "\u202Eevil"},
        {"left-to-right and right-to-left embeddings, override", "\u202Aa\u202Bb\u202Dc"},
        {"pop directional formatting", "\u202Cx"},
        {"isolates", "\u2066a\u2067b\u2068c\u2069"},
        {"bidi marks", "\u200Ea\u200Fb\u061Cc"},
        {"zero width space", "\u200Bx\u200B"},
        {"zero width joiner and non-joiner", "\u200Dx\u200C"},
        {"word joiner and invisible operators", "\u2060a\u2062b\u2064"},
        {"byte order mark", "\uFEFFbom"},
        {"soft hyphen", "\u00ADs"},
        {"arabic number sign", "\u0600n"},
        {"interlinear annotation", "\uFFF9a\uFFFAb\uFFFB"},
        {"tag characters", "\U000E0001\U000E0041\U000E007F"},
        {"line and paragraph separators", "\u2028a\u2029"},
        {"unassigned and noncharacters", "\u0378\uFFFE\uFFFF\U0010FFFF\u2065"},
        {"escape and C1 controls", "\x1b[2J\xc2\x9b" "1m\r\n"},
        {"a combining mark first", "\u0301\u0301a"},
        {"a flood of marks", "\u0301\u0302\u0303\u0304\u0305\u0306\u0307\u0308\u0309\u030a\u030b"},
    };
    return cases;
}

constexpr std::uint16_t kW = 24, kH = 5;

// A box over the whole screen, its inside filled with dots; `write` draws on top of it.
template <class Write>
std::string frame(Screen& screen, Write write) {
    std::string bytes;
    screen.render(
        [&](Frame& f) {
            Buffer& b = f.buffer();
            Block().render(Rect{0, 0, kW, kH}, b);
            for (std::uint16_t y = 1; y + 1 < kH; ++y) b.set_string(1, y, std::string(kW - 2, '.'), Style{});
            write(b);
        },
        bytes);
    return bytes;
}

// Where the hostile text is written, and what surrounds it in the same span.
struct Place {
    const char* name;
    std::uint16_t x;
    std::string before;
    std::string after;
};

TEST(InertText, HostileStringsNeverReachACellNorChangeACellOutsideTheText) {
    const std::vector<Place> places = {
        {"at the start of a row, next to the border", 1, "", ""},
        {"inside wide text", 3, "日本", "語"},
        {"after other text on the row", 6, "", "z"},
    };
    for (const Place& place : places) {
        for (const Hostile& h : hostile_strings()) {
            SCOPED_TRACE(std::string(place.name) + ": " + h.name);
            Screen screen({kW, kH});
            VtermScreen vt(kW, kH);
            vt.feed(frame(screen, [](Buffer&) {}));
            std::vector<std::vector<std::string>> before(kH);
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x) before[y].push_back(vt.text(x, y));

            const std::uint16_t row = 2;
            std::uint16_t end = 0;
            vt.feed(frame(screen, [&](Buffer& b) {
                end = b.set_string(place.x, row, place.before + h.text + place.after, Style{}, kW - 1 - place.x);
            }));

            for (int y = 0; y < kH; ++y) {
                for (int x = 0; x < kW; ++x) {
                    const std::string cell = vt.text(x, y);
                    for (char32_t c : code_points(cell)) {
                        EXPECT_FALSE(hostile(c)) << "U+" << std::hex << std::uint32_t(c) << " in cell " << std::dec
                                                 << x << "," << y;
                    }
                    const bool inside = y == row && x >= place.x && x < end;
                    if (!inside) {
                        EXPECT_EQ(cell, before[y][x]) << "cell " << x << "," << y << " outside the text";
                    }
                }
            }
            EXPECT_EQ(vt.text(0, row), "│");
            EXPECT_EQ(vt.text(kW - 1, row), "│");
            if (!place.before.empty()) {
                EXPECT_EQ(vt.row(row, kW).substr(0, std::string("│..日本").size()), "│..日本");
            }
        }
    }
}

// What is not hostile stays as written: emoji, wide characters, and marks that attach to a
// character of the same text.
TEST(InertText, EmojiWideTextAndAttachedMarksAreKept) {
    Screen screen({kW, kH});
    VtermScreen vt(kW, kH);
    vt.feed(frame(screen, [](Buffer& b) {
        b.set_string(1, 1, "e\u0301 日\u0302 \U0001F600!", Style{});
        b.set_string(1, 2, "a\uFE0F\u0308b", Style{});
    }));
    EXPECT_EQ(vt.text(1, 1), "e\u0301");
    EXPECT_EQ(vt.text(3, 1), "日\u0302");
    EXPECT_EQ(vt.text(6, 1), "\U0001F600");
    EXPECT_EQ(vt.text(8, 1), "!");
    EXPECT_EQ(vt.text(1, 2), "a\uFE0F\u0308");
    EXPECT_EQ(vt.text(2, 2), "b");
}

// The width of a text is the width it is drawn with, whatever it holds.
TEST(InertText, WidthsCountWhatIsDrawn) {
    struct Case {
        std::string text;
        std::size_t columns;
    };
    const Case cases[] = {
        {"abc", 3},
        {"日本語", 6},
        {"e\u0301", 1},
        {"\u0301e", 2},          // the leading mark is drawn as U+FFFD
        {"a\u202Eb", 3},         // the override is drawn as U+FFFD
        {"\u200B\u2028\uFEFF", 3},
        {"\U0001F600", 2},
        {"\xff", 1},
        // Grapheme clusters: what terminals draw as one emoji takes two columns.
        {"\u2764\uFE0F", 2},                                   // emoji presentation
        {"\u2764", 1},                                          // text presentation by default
        {"\U0001F44D\U0001F3FD", 2},                           // skin tone
        {"\U0001F469\u200D\U0001F469\u200D\U0001F467", 2},  // joined emoji
        {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 4},     // two flags
        {"\U0001F1E9", 1},                                      // a lone regional indicator
        {"1\uFE0F\u20E3#\uFE0F\u20E3", 4},                   // keycaps
        {"a\u200Db", 3},        // a joiner outside an emoji sequence is drawn as U+FFFD
        {"\U0001F600\u200D", 3},  // ... and so is one that joins nothing
        {"a\tb", 3},            // a tab reaching the buffer is a control; texts expand tabs first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_width(c.text), c.columns);
        Buffer b(Rect{0, 0, 10, 1});
        EXPECT_EQ(b.set_string(0, 0, c.text, Style{}), c.columns);
    }
    EXPECT_TRUE(is_replaced(0x202E));
    EXPECT_FALSE(is_replaced(0x0301));
    EXPECT_FALSE(is_replaced(0x1F600));
}

// Each grapheme cluster goes into one cell, whole: the cell after it is its continuation or
// the next cluster, and marks and bytes per cell are bounded.
TEST(InertText, ClustersFillOneCellEach) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> cells;  // "" for the right half of a wide cell
    };
    const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467";
    const std::vector<Case> cases = {
        {"joined emoji", family + "x", {family, "", "x"}},
        {"flags pair off", "\U0001F1E9\U0001F1EA\U0001F1EB", {"\U0001F1E9\U0001F1EA", "", "\U0001F1EB"}},
        {"keycap", "1\uFE0F\u20E3!", {"1\uFE0F\u20E3", "", "!"}},
        {"marks past the cap go", "a\u0301\u0302\u0303\u0304b", {"a\u0301\u0302", "b"}},
        {"a joiner that joins nothing", "\U0001F600\u200Dz", {"\U0001F600", "", "\xef\xbf\xbd", "z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b(Rect{0, 0, 8, 1});
        b.set_string(0, 0, c.text, Style{});
        for (std::size_t x = 0; x < c.cells.size(); ++x)
            EXPECT_EQ(b.at(static_cast<std::uint16_t>(x), 0).symbol, c.cells[x]) << "cell " << x;
    }
    // A long joined sequence is cut to the cell's bound, never after a joiner.
    std::string long_family = "\U0001F468";
    for (int i = 0; i < 12; ++i) long_family += "\u200D\U0001F469";
    Buffer b(Rect{0, 0, 4, 1});
    EXPECT_EQ(b.set_string(0, 0, long_family + "x", Style{}), 3);
    const std::string& cell = b.at(0, 0).symbol;
    EXPECT_LE(cell.size(), kMaxCellBytes);
    EXPECT_EQ(cell.substr(cell.size() - 4), "\U0001F469");
    EXPECT_EQ(b.at(2, 0).symbol, "x");
}

}  // namespace
}  // namespace quorl::term
