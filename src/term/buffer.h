#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "term/rect.h"
#include "term/style.h"
#include "term/text.h"

namespace quorl::term {

// Bytes one cell's text may take; zero-width characters past it are dropped, so a run of
// combining marks cannot grow a cell without bound.
inline constexpr std::size_t kMaxCellBytes = 32;

// One screen cell: one character or grapheme (UTF-8, never a replaced character) and its style.
// The cell to the right of a wide character has an empty symbol: the wide one covers it.
struct Cell {
    std::string symbol = " ";
    Style style;

    bool is_continuation() const { return symbol.empty(); }
    friend bool operator==(const Cell&, const Cell&) = default;
};

// A grid of cells covering `area` (absolute coordinates). Everything written into it is made
// inert: every character is_replaced() names, and invalid UTF-8, becomes U+FFFD, and nothing
// written changes a cell outside the span being written.
class Buffer {
  public:
    Buffer() = default;
    explicit Buffer(Rect area);

    Rect area() const { return area_; }
    // Cell at absolute (x, y); must lie inside area().
    Cell& at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }
    const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }
    const std::vector<Cell>& cells() const { return cells_; }

    // Writes `text` from (x, y) rightwards in `style`, using at most `max_width` columns and
    // stopping at the right edge. A wide character that does not fit entirely is not drawn; a
    // zero-width one joins the cell before it when that cell belongs to this text, and is drawn
    // as U+FFFD at the text's first column. Returns the column after the last one written.
    // Positions outside the area write nothing.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                             std::size_t max_width = std::numeric_limits<std::size_t>::max());
    // The spans of `line` one after another, each in `base` patched by its own style.
    std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, Style base,
                           std::size_t max_width = std::numeric_limits<std::size_t>::max());
    // Sets the style of every cell of `area` (clipped to the buffer), keeping the symbols.
    void set_style(Rect area, Style style);
    // Every cell of `area` (clipped) becomes a blank with default colours.
    void clear(Rect area);
    // Every cell becomes a blank with default colours.
    void reset();
    // New area; all cells blank.
    void resize(Rect area);

  private:
    std::size_t index(std::uint16_t x, std::uint16_t y) const {
        return std::size_t(y - area_.y) * area_.width + (x - area_.x);
    }
    bool contains(std::uint16_t x, std::uint16_t y) const {
        return x >= area_.x && y >= area_.y && x < area_.right() && y < area_.bottom();
    }
    // False when the character does not fit before `limit`: writing stops there.
    bool write_char(std::uint16_t& x, std::uint16_t y, char32_t c, std::string_view bytes,
                    Style style, std::uint16_t span_start, std::uint32_t limit);
    std::uint16_t put(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                      std::size_t max_width, bool& stopped);

    Rect area_;
    std::vector<Cell> cells_;
};

}  // namespace quorl::term
