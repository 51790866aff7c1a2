#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "term/char_width.h"
#include "term/rect.h"
#include "term/style.h"
#include "term/text.h"

namespace quorl::term {

// One screen cell: one grapheme cluster (UTF-8, never a replaced character, at most
// kMaxCellBytes and kMaxMarksPerCell marks; see next_cluster) and its style.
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

    // Writes `text` from (x, y) rightwards in `style`, one grapheme cluster a cell, using at
    // most `max_width` columns and stopping at the right edge. A wide cluster that does not fit
    // entirely is not drawn; a cluster never joins a cell outside this text (one that starts
    // with a zero-width character is drawn as U+FFFD). Returns the column after the last one
    // written. Positions outside the area write nothing.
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
    // False when the cell does not fit before `limit`: writing stops there.
    bool write_cell(std::uint16_t& x, std::uint16_t y, std::string_view symbol, int width, Style style,
                    std::uint32_t limit);
    std::uint16_t put(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                      std::size_t max_width, bool& stopped);

    Rect area_;
    std::vector<Cell> cells_;
};

}  // namespace quorl::term
