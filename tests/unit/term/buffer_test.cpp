/*
 * Checks what a cell buffer holds after text is written to it: the symbol and style of its cells,
 * and the column a write returns. The tests fill a small Buffer through set_string or set_line,
 * then read a row back as a list of symbols. In such a list an empty string is the right half of a
 * wide character, and a space is a blank cell.
 */
#include "term/buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl::term {
namespace {

// Columns are absolute, so the walk starts at the area's own x: an area at x 2 with width 6 gives
// columns 2 to 7.
std::vector<std::string> row_symbols(const Buffer& b, std::uint16_t y) {
    std::vector<std::string> out;
    for (std::uint16_t x = b.area().x; x < b.area().right(); ++x) out.push_back(b.at(x, y).symbol);
    return out;
}

using Symbols = std::vector<std::string>;
const std::string R = "\ufffd";

TEST(Buffer, ControlCharactersAndInvalidBytesBecomeReplacementCharacters) {
    struct Case {
        const char* name;
        std::string text;
        Symbols expected;
    };
    // Whole rows are compared, so the expected lists are padded to six cells. In the invalid UTF-8
    // case, \xc3 opens a two-byte character that "(" cannot continue: \xc3 alone is replaced and
    // "(" survives.
    const std::vector<Case> cases = {
        {"escape", "a\x1b[b", {"a", R, "[", "b", " ", " "}},
        {"bell, tab, line feed, carriage return", "\a\t\n\r", {R, R, R, R, " ", " "}},
        {"NUL", std::string("x\0y", 3), {"x", R, "y", " ", " ", " "}},
        {"DEL", "\x7f", {R, " ", " ", " ", " ", " "}},
        {"C1 controls (CSI, OSC, NEL)", "\xc2\x9b\xc2\x9d\xc2\x85", {R, R, R, " ", " ", " "}},
        {"invalid UTF-8", "\xff\xc3(", {R, R, "(", " ", " ", " "}},
        {"latin-1 letters are kept", "\xc2\xa0é", {"\xc2\xa0", "é", " ", " ", " ", " "}},
    };
    for (const Case& c : cases) {
        Buffer b(Rect{0, 0, 6, 1});
        b.set_string(0, 0, c.text, Style{});
        EXPECT_EQ(row_symbols(b, 0), c.expected) << c.name;
    }
}

TEST(Buffer, WideCharactersTakeTwoCellsAndNeverHalfOfOne) {
    Buffer b(Rect{0, 0, 5, 1});
    EXPECT_EQ(b.set_string(0, 0, "日本語", Style{}), 4);  // the third does not fit in one cell
    EXPECT_EQ(row_symbols(b, 0), (Symbols{"日", "", "本", "", " "}));
    // Writing over half of a wide character blanks the other half.
    b.set_string(1, 0, "x", Style{});
    // Column 1 was the right half of the character starting at column 0, so that cell goes blank.
    EXPECT_EQ(row_symbols(b, 0), (Symbols{" ", "x", "本", "", " "}));
    b.set_string(3, 0, "y", Style{});
    EXPECT_EQ(row_symbols(b, 0), (Symbols{" ", "x", " ", "y", " "}));
}

TEST(Buffer, ZeroWidthCharactersJoinTheCellBefore) {
    Buffer b(Rect{0, 0, 4, 1});
    b.set_string(0, 0, "e\u0301日\u0301", Style{});
    EXPECT_EQ(row_symbols(b, 0), (Symbols{"e\u0301", "日\u0301", "", " "}));
    // Without a cell of its own text before it, the mark is drawn as U+FFFD: it never joins a
    // cell another write put there.
    Buffer c(Rect{0, 0, 3, 1});
    c.set_string(0, 0, "\u0301a", Style{});
    EXPECT_EQ(row_symbols(c, 0), (Symbols{R, "a", " "}));
    c.set_string(0, 0, "x", Style{});
    c.set_string(1, 0, "\u0301", Style{});
    EXPECT_EQ(row_symbols(c, 0), (Symbols{"x", R, " "}));
    // A flood of combining marks cannot grow a cell past its bound.
    std::string flood = "a";
    for (int i = 0; i < 1000; ++i) flood += "\u0301";
    c.set_string(0, 0, flood, Style{});
    EXPECT_LE(c.at(0, 0).symbol.size(), kMaxCellBytes);
    // Three bytes are the "a" and one two-byte mark, so the bound trims the flood but does not
    // drop marks altogether.
    EXPECT_EQ(c.at(0, 0).symbol.substr(0, 3), "a\u0301");
}

TEST(Buffer, WritesStayInsideTheAreaAndTheWidth) {
    Buffer b(Rect{2, 1, 6, 2});
    // Columns 2 to 7 exist, so from column 4 only "abcd" fits and the returned column is the right
    // edge, 8.
    EXPECT_EQ(b.set_string(4, 1, "abcdefgh", Style{}), 8);
    EXPECT_EQ(row_symbols(b, 1), (Symbols{" ", " ", "a", "b", "c", "d"}));
    // The width limit ends this write before the area does: 2 + 3 = 5.
    EXPECT_EQ(b.set_string(2, 2, "abcdefgh", Style{}, 3), 5);
    EXPECT_EQ(row_symbols(b, 2), (Symbols{"a", "b", "c", " ", " ", " "}));
    EXPECT_EQ(b.set_string(0, 0, "zz", Style{}), 0);  // outside: nothing
    // Rows 1 and 2 exist; row 3 is just past them, and the start column comes back unchanged.
    EXPECT_EQ(b.set_string(2, 3, "zz", Style{}), 2);
}

TEST(Buffer, LinesPatchSpanStylesOverTheBase) {
    Buffer b(Rect{0, 0, 6, 1});
    Line line(std::vector<Span>{Span("ab", Style{}.set_bold()), Span("cd", Style{}.fg(kRed))});
    b.set_line(0, 0, line, Style{}.fg(kWhite), 3);
    // The bold span names no colour and keeps the base's white, while the red span below replaces
    // it.
    EXPECT_EQ(b.at(0, 0).style, Style{}.fg(kWhite).set_bold());
    EXPECT_EQ(b.at(2, 0).style, Style{}.fg(kRed));
    EXPECT_EQ(b.at(3, 0), Cell{});  // cut at the width
}

TEST(Buffer, ClearResetsTheAreaAndCutsWideCharactersAtItsEdge) {
    Buffer b(Rect{0, 0, 6, 1});
    b.set_string(0, 0, "日本語", Style{}.fg(kRed));
    // Columns 1 to 3 are cleared. The first character loses its right half, so column 0 is blanked
    // too; the third starts at column 4 and stays.
    b.clear(Rect{1, 0, 3, 1});
    EXPECT_EQ(row_symbols(b, 0), (Symbols{" ", " ", " ", " ", "語", ""}));
    EXPECT_EQ(b.at(2, 0), Cell{});
}

}  // namespace
}  // namespace quorl::term
