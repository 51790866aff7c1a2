#pragma once

#include <optional>

#include "term/buffer.h"
#include "term/rect.h"
#include "term/style.h"
#include "term/text.h"

namespace quorl::term {

// A box with single-line borders on all four sides (┌─┐│└┘), an optional title drawn on the
// top border from the second column, and a border style. Titles are cut at the right corner.
class Block {
  public:
    Block& title(Line title) {
        title_ = std::move(title);
        return *this;
    }
    Block& border_style(Style style) {
        border_style_ = style;
        return *this;
    }

    // The area inside the borders (one cell in from each side, never below zero).
    Rect inner(Rect area) const { return area.inner(1, 1); }
    // Draws borders and title; the inside is left as it is.
    void render(Rect area, Buffer& buffer) const;

  private:
    std::optional<Line> title_;
    Style border_style_;
};

}  // namespace quorl::term
