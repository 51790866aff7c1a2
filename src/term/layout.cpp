/*
 * Divides a rectangle along one axis into consecutive slots. Asked sizes are computed first, then
 * cut or grown until they sum to the full extent, and finally laid end to end as rectangles.
 * Centring applies this twice, keeping the middle slot of a vertical split and then of a
 * horizontal one.
 */
#include "term/layout.h"

#include <algorithm>
#include <cstddef>

namespace quorl::term {

std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints) {
    std::vector<Rect> out;
    // The early return also protects sizes.back() below, which needs at least one slot.
    if (constraints.empty()) return out;
    const std::uint32_t total = direction == Direction::Vertical ? area.height : area.width;

    std::vector<std::uint32_t> sizes;
    sizes.reserve(constraints.size());
    std::uint64_t asked = 0;
    std::size_t min_slots = 0;
    for (const Constraint& c : constraints) {
        std::uint32_t size =
            c.kind == Constraint::Kind::Percentage ? total * c.value / 100 : c.value;
        if (c.kind == Constraint::Kind::Min) ++min_slots;
        sizes.push_back(size);
        asked += size;
    }

    if (asked > total) {
        std::uint64_t excess = asked - total;
        // With a total of 10 and asks of 6, 3 and 4, the excess of 3 leaves 6, 3 and 1.
        for (std::size_t i = sizes.size(); i-- > 0 && excess > 0;) {
            std::uint32_t cut =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(sizes[i], excess));
            sizes[i] -= cut;
            excess -= cut;
        }
    } else if (min_slots > 0) {
        std::uint32_t left = static_cast<std::uint32_t>(total - asked);
        // For example, 7 spare cells over two Min slots give share 3 and extra 1, so they grow by
        // 4 and 3.
        std::uint32_t share = left / static_cast<std::uint32_t>(min_slots);
        std::uint32_t extra = left % static_cast<std::uint32_t>(min_slots);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            if (constraints[i].kind != Constraint::Kind::Min) continue;
            sizes[i] += share;
            if (extra > 0) {
                ++sizes[i];
                --extra;
            }
        }
    } else {
        sizes.back() += static_cast<std::uint32_t>(total - asked);
    }

    std::uint32_t offset = direction == Direction::Vertical ? area.y : area.x;
    for (std::uint32_t size : sizes) {
        Rect r = area;
        if (direction == Direction::Vertical) {
            r.y = static_cast<std::uint16_t>(offset);
            r.height = static_cast<std::uint16_t>(size);
        } else {
            r.x = static_cast<std::uint16_t>(offset);
            r.width = static_cast<std::uint16_t>(size);
        }
        out.push_back(r);
        offset += size;
    }
    return out;
}

Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, Rect area) {
    // Clamped before the subtraction below: 120 would give -10, which the cast wraps to a huge
    // side share that leaves the middle nothing.
    percent_x = std::min<std::uint16_t>(percent_x, 100);
    percent_y = std::min<std::uint16_t>(percent_y, 100);
    auto side_y = static_cast<std::uint16_t>((100 - percent_y) / 2);
    auto side_x = static_cast<std::uint16_t>((100 - percent_x) / 2);
    // At height 25 and 50 percent the asks are 6, 12 and 6; the spare row goes below the middle.
    Rect middle = split(area, Direction::Vertical,
                        {Constraint::percentage(side_y), Constraint::percentage(percent_y),
                         Constraint::percentage(side_y)})[1];
    return split(middle, Direction::Horizontal,
                 {Constraint::percentage(side_x), Constraint::percentage(percent_x),
                  Constraint::percentage(side_x)})[1];
}

}  // namespace quorl::term
