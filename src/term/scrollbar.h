#pragma once

#include <cstddef>

#include "term/buffer.h"
#include "term/rect.h"
#include "term/style.h"

namespace quorl::term {

// Where the thumb sits on a track of `track` cells: `start` cells of track above it, then
// `length` (at least 1) cells of thumb.
struct ThumbGeometry {
    std::size_t start;
    std::size_t length;
    friend bool operator==(const ThumbGeometry&, const ThumbGeometry&) = default;
};

// The proportional rule: with content length L (at least 1), position p clamped to L - 1 and a
// viewport of V lines, the thumb covers [p, p + V) of L - 1 + V scaled to the track, each end
// rounded half up, at least one cell, never past the track's end. Track 0 gives {0, 0}.
ThumbGeometry thumb_geometry(std::size_t track, std::size_t content_length, std::size_t position,
                             std::size_t viewport);

// A vertical scrollbar in the rightmost column of its area: "↑" on the first row, "↓" on the
// last, the track "║" between them with the thumb "█". Meant to be drawn over a box's right
// border, in the box's area shrunk by one row at top and bottom.
class Scrollbar {
  public:
    // `viewport` 0 means "as many lines as the track has cells".
    Scrollbar(std::size_t content_length, std::size_t position, std::size_t viewport = 0)
        : content_length_(content_length), position_(position), viewport_(viewport) {}

    Scrollbar& style(Style style) {
        style_ = style;
        return *this;
    }

    // Draws nothing for a zero-sized area or no content.
    void render(Rect area, Buffer& buffer) const;

  private:
    std::size_t content_length_;
    std::size_t position_;
    std::size_t viewport_;
    Style style_;
};

}  // namespace quorl::term
