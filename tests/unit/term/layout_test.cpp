/*
 * Checks how an area is divided among constraints, how a centred rectangle is cut out of it, and
 * that widgets leave the buffer alone when their area covers none of it. The split cases sit in
 * one table and run in both directions. Each result is first reduced to its sizes along the split
 * axis, then walked to confirm that the slots touch and span the other axis.
 */
#include "term/layout.h"

#include <gtest/gtest.h>

#include <vector>

#include "term/block.h"
#include "term/buffer.h"
#include "term/paragraph.h"
#include "term/scrollbar.h"

namespace quorl::term {
namespace {

using C = Constraint;

// Reduces each slot to its extent along the split axis, so one expected list serves both
// directions.
std::vector<std::uint16_t> sizes(const std::vector<Rect>& rects, Direction d) {
    std::vector<std::uint16_t> out;
    for (const Rect& r : rects) out.push_back(d == Direction::Vertical ? r.height : r.width);
    return out;
}

// `total` is the extent along the split axis; `expected` has one size per constraint, in the same
// order, and adds up to `total`.
struct SplitCase {
    const char* name;
    std::uint16_t total;
    std::vector<Constraint> constraints;
    std::vector<std::uint16_t> expected;
};

TEST(Layout, SplitsFollowTheRoundingRules) {
    // For example, 70% of 101 is 70.7, floored to 70, and the last slot gets 31 instead of its own
    // 30. With 5 rows for lengths 3 and 3, the first keeps 3 and the last is cut to 2.
    const std::vector<SplitCase> cases = {
        {"client rows", 24, {C::length(3), C::min(0), C::length(3)}, {3, 18, 3}},
        {"client rows, odd", 7, {C::length(3), C::min(0), C::length(3)}, {3, 1, 3}},
        {"too small: later slots cut first", 5, {C::length(3), C::min(0), C::length(3)}, {3, 0, 2}},
        {"tiny", 2, {C::length(3), C::min(0), C::length(3)}, {2, 0, 0}},
        {"zero", 0, {C::length(3), C::min(0), C::length(3)}, {0, 0, 0}},
        {"70/30 of 101: floor, rest to the last",
         101,
         {C::percentage(70), C::percentage(30)},
         {70, 31}},
        {"70/30 of 10", 10, {C::percentage(70), C::percentage(30)}, {7, 3}},
        {"70/30 of 1", 1, {C::percentage(70), C::percentage(30)}, {0, 1}},
        {"stats over logs", 20, {C::length(8), C::min(0)}, {8, 12}},
        {"stats over logs, too small", 5, {C::length(8), C::min(0)}, {5, 0}},
        {"min floor is kept when there is room", 10, {C::length(4), C::min(3)}, {4, 6}},
        {"min slots share the rest, earliest first", 5, {C::min(0), C::min(0)}, {3, 2}},
        {"no min: the last slot takes the rest", 9, {C::percentage(50), C::length(3)}, {4, 5}},
        {"percentages over 100 are cut from the end",
         10,
         {C::percentage(80), C::percentage(80)},
         {8, 2}},
    };
    for (const SplitCase& c : cases) {
        for (Direction d : {Direction::Vertical, Direction::Horizontal}) {
            // The origin is off zero and differs per axis, so a split that dropped the offset or
            // swapped x and y would fail.
            Rect area =
                d == Direction::Vertical ? Rect{3, 2, 40, c.total} : Rect{3, 2, c.total, 40};
            std::vector<Rect> rects = split(area, d, c.constraints);
            EXPECT_EQ(sizes(rects, d), c.expected) << c.name;
            // Slots follow each other without gaps and keep the other dimension.
            std::uint32_t at = d == Direction::Vertical ? area.y : area.x;
            // An empty slot does not advance `at`: sizes 3, 0, 2 from y = 2 must start at 2, 5 and
            // 5.
            for (const Rect& r : rects) {
                EXPECT_EQ(d == Direction::Vertical ? r.y : r.x, at) << c.name;
                EXPECT_EQ(d == Direction::Vertical ? r.width : r.height, 40) << c.name;
                at += d == Direction::Vertical ? r.height : r.width;
            }
        }
    }
}

TEST(Layout, CenteredRectTakesTheMiddlePercentages) {
    // 60% of the width leaves 20% on either side, hence x = 20; 70% of the height leaves 15%,
    // hence y = 6.
    EXPECT_EQ(centered_rect(60, 70, Rect{0, 0, 100, 40}), (Rect{20, 6, 60, 28}));
    // 15% of 11 rows is 1, 70% is 7; 20% of 81 columns is 16, 60% is 48.
    EXPECT_EQ(centered_rect(60, 70, Rect{0, 0, 81, 11}), (Rect{16, 1, 48, 7}));
    EXPECT_EQ(centered_rect(60, 70, Rect{5, 5, 0, 0}).area(), 0u);
    // 0%, 1 and the rest (1 cell) to the last side in both directions.
    EXPECT_EQ(centered_rect(60, 70, Rect{0, 0, 2, 2}), (Rect{0, 0, 1, 1}));
    // Every share of a single cell floors to 0 and the far side takes the cell, so the centre is
    // empty.
    EXPECT_EQ(centered_rect(60, 70, Rect{0, 0, 1, 1}), (Rect{0, 0, 0, 0}));
}

TEST(Layout, ZeroSizedAreasDrawNothing) {
    Buffer buffer(Rect{0, 0, 10, 5});
    const Buffer blank = buffer;
    // No width, no height, and a full-sized area lying wholly outside the 10 by 5 buffer.
    for (Rect r : {Rect{2, 2, 0, 3}, Rect{2, 2, 3, 0}, Rect{20, 20, 5, 5}}) {
        Block().title("Title").border_style(Style{}.fg(kCyan)).render(r, buffer);
        Paragraph(Text{"text"}).block(Block().title("T")).render(r, buffer);
        Scrollbar(100, 3).render(r, buffer);
    }
    EXPECT_EQ(buffer.cells(), blank.cells());
}

}  // namespace
}  // namespace quorl::term
