/*
 * Draws a box frame into a Buffer in layers where later writes replace earlier ones: edges, then
 * corners, then title. The area is clipped to the buffer first, so a box reaching past it gets its
 * border on the clipped edge.
 */
#include "term/block.h"

namespace quorl::term {

void Block::render(Rect area, Buffer& buffer) const {
    area = area.intersection(buffer.area());
    if (area.empty()) return;
    const std::uint16_t left = area.x;
    const std::uint16_t top = area.y;
    // Last column inside the box: x 2 and width 5 give 6.
    const auto right = static_cast<std::uint16_t>(area.right() - 1);
    const auto bottom = static_cast<std::uint16_t>(area.bottom() - 1);
    for (std::uint16_t x = left; x <= right; ++x) {
        buffer.set_string(x, top, "─", border_style_);
        buffer.set_string(x, bottom, "─", border_style_);
    }
    for (std::uint16_t y = top; y <= bottom; ++y) {
        buffer.set_string(left, y, "│", border_style_);
        buffer.set_string(right, y, "│", border_style_);
    }
    buffer.set_string(left, top, "┌", border_style_);
    buffer.set_string(right, top, "┐", border_style_);
    buffer.set_string(left, bottom, "└", border_style_);
    buffer.set_string(right, bottom, "┘", border_style_);
    // Width 10 leaves the title 8 columns between the corners.
    if (title_ && area.width > 2) {
        buffer.set_line(static_cast<std::uint16_t>(left + 1), top, *title_, Style{},
                        static_cast<std::size_t>(area.width - 2));
    }
}

}  // namespace quorl::term
