/*
 * Renders the terminal widgets into small in-memory buffers and compares the resulting cells with
 * the expected picture. A test makes a Buffer of fixed size, lets a widget draw into it, and reads
 * the symbols back through rows or row_text and the styles through at. The scrollbar's arithmetic
 * is checked first on plain numbers, then as drawn cells.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term/block.h"
#include "term/buffer.h"
#include "term/clear.h"
#include "term/paragraph.h"
#include "term/scrollbar.h"

namespace quorl::term {
namespace {

// Joins one symbol per cell, so a border glyph of several bytes still stands for one column in the
// expected strings.
std::string row_text(const Buffer& b, std::uint16_t y) {
    std::string out;
    for (std::uint16_t x = b.area().x; x < b.area().right(); ++x) out += b.at(x, y).symbol;
    return out;
}

std::vector<std::string> rows(const Buffer& b) {
    std::vector<std::string> out;
    for (std::uint16_t y = b.area().y; y < b.area().bottom(); ++y) out.push_back(row_text(b, y));
    return out;
}

TEST(BlockWidget, DrawsBordersTitleAndBorderColour) {
    Buffer b(Rect{0, 0, 10, 4});
    Block().title(Line("Stats")).border_style(Style{}.fg(kCyan)).render(b.area(), b);
    EXPECT_EQ(rows(b),
              (std::vector<std::string>{"┌Stats───┐", "│        │", "│        │", "└────────┘"}));
    EXPECT_EQ(b.at(0, 0).style, Style{}.fg(kCyan));
    EXPECT_EQ(b.at(9, 2).style, Style{}.fg(kCyan));
    EXPECT_EQ(b.at(1, 0).style, Style{});  // the title keeps its own style
    EXPECT_EQ(Block().inner(Rect{0, 0, 10, 4}), (Rect{1, 1, 8, 2}));
    // A 1 by 1 box has no room between its borders, so the inner size must come out empty and not
    // wrap below zero.
    EXPECT_EQ(Block().inner(Rect{0, 0, 1, 1}).area(), 0u);
}

TEST(BlockWidget, LongTitleIsCutAtTheCorner) {
    Buffer b(Rect{0, 0, 6, 2});
    Block().title(Line("Messages (3 total)")).render(b.area(), b);
    // Width 6 leaves four columns between the corners, so "Mess" is drawn and the right corner
    // survives.
    EXPECT_EQ(rows(b), (std::vector<std::string>{"┌Mess┐", "└────┘"}));
}

TEST(ParagraphWidget, CutsOrWrapsLinesAndStopsAtTheBottom) {
    Buffer b(Rect{0, 0, 8, 4});
    Paragraph(Text{Line("one two three"), Line("four")}).render(b.area(), b);
    EXPECT_EQ(rows(b), (std::vector<std::string>{"one two ", "four    ", "        ", "        "}));

    Buffer w(Rect{0, 0, 7, 3});
    // "one two" fills the 7 columns exactly, while "three four" needs 10 and "four five" needs 9.
    // That makes four rows, and "five" falls below the three-row buffer.
    Paragraph(Text{Line("one two three four five")}).wrap(Wrap{true}).render(w.area(), w);
    EXPECT_EQ(rows(w), (std::vector<std::string>{"one two", "three  ", "four   "}));
}

TEST(ParagraphWidget, WrapsStyledSpansAcrossRows) {
    Buffer b(Rect{0, 0, 5, 2});
    Line line(std::vector<Span>{Span("ab ", Style{}.fg(kRed)), Span("cdef", Style{}.fg(kBlue))});
    // The paragraph's bold is combined with each span's colour, and the break falls on the space
    // that ends the red span.
    Paragraph(Text{line}).style(Style{}.set_bold()).wrap(Wrap{true}).render(b.area(), b);
    EXPECT_EQ(rows(b), (std::vector<std::string>{"ab   ", "cdef "}));
    EXPECT_EQ(b.at(0, 0).style, Style{}.fg(kRed).set_bold());
    EXPECT_EQ(b.at(0, 1).style, Style{}.fg(kBlue).set_bold());
}

TEST(ParagraphWidget, CentresLinesAndDrawsInsideItsBlock) {
    Buffer b(Rect{0, 0, 10, 3});
    Paragraph(Text{Line("abc")}).block(Block()).alignment(Alignment::Center).render(b.area(), b);
    // Inner width 8, line width 3: (8 - 3) / 2 = 2 columns before it.
    EXPECT_EQ(row_text(b, 1), "│  abc   │");
}

TEST(ScrollbarWidget, ThumbFollowsTheProportionalRule) {
    struct Case {
        std::size_t track, content, position, viewport;
        ThumbGeometry expected;
    };
    // The whole is content - 1 + viewport, here 20 - 1 + 10 = 29, and both ends are rounded to
    // cells: 19 * 10 / 29 = 6.6 becomes 7. The expected pair is start and length.
    const std::vector<Case> cases = {
        {10, 20, 0, 10, {0, 3}},    // [0, 10) of 29 → 0 .. 3.4
        {10, 20, 19, 10, {7, 3}},   // [19, 29) of 29 → 6.6 .. 10
        {10, 20, 500, 10, {7, 3}},  // position clamped to the last line
        {10, 11, 0, 10, {0, 5}},     {10, 11, 10, 10, {5, 5}},
        {10, 1000, 0, 10, {0, 1}},    // at least one cell
        {10, 1000, 999, 10, {9, 1}},  // never past the end
        {10, 1, 0, 10, {0, 10}},     {0, 20, 5, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thumb_geometry(c.track, c.content, c.position, c.viewport), c.expected)
            << c.track << " " << c.content << " " << c.position << " " << c.viewport;
    }
}

TEST(ScrollbarWidget, DrawsArrowsTrackAndThumbInTheRightColumn) {
    Buffer b(Rect{0, 0, 3, 7});
    Block().render(b.area(), b);
    // inner(0, 1) drops the top and bottom rows but no columns, so the bar replaces the right
    // border and leaves its corners.
    Scrollbar(20, 19).render(b.area().inner(0, 1), b);
    std::vector<std::string> column;
    for (std::uint16_t y = 0; y < 7; ++y) column.push_back(b.at(2, y).symbol);
    // Track of 3, viewport 3: [19, 22) of 22 → 2.6 .. 3.
    EXPECT_EQ(column, (std::vector<std::string>{"┐", "↑", "║", "║", "█", "↓", "┘"}));
    EXPECT_EQ(b.at(0, 3).symbol, "│");
}

TEST(ClearWidget, ResetsCellsToDefaultBlanks) {
    Buffer b(Rect{0, 0, 4, 2});
    b.set_string(0, 0, "abcd", Style{}.fg(kRed).set_bold());
    b.set_string(0, 1, "efgh", Style{}.fg(kRed));
    Clear{}.render(Rect{1, 0, 2, 2}, b);
    EXPECT_EQ(rows(b), (std::vector<std::string>{"a  d", "e  h"}));
    // Comparing whole cells shows that the style is reset along with the symbol.
    EXPECT_EQ(b.at(1, 0), Cell{});
    EXPECT_EQ(b.at(3, 0).style, Style{}.fg(kRed).set_bold());
}

}  // namespace
}  // namespace quorl::term
