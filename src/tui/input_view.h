#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quorl::tui {

// The input box's view of the input text: its display rows, wrapped exactly as the box draws
// them (at its line feeds, then greedily at blanks, leading blanks kept), and the cursor's row
// and column counted in terminal columns. A cursor past the last column of a full row is put
// at the start of the next row.
struct InputView {
    struct Row {
        std::size_t begin;  // byte range of the input
        std::size_t end;
    };
    std::vector<Row> rows;
    std::size_t cursor_row = 0;
    std::size_t cursor_column = 0;

    // The first row to show in a box of `height` rows so that the cursor's row is visible.
    std::size_t first_visible_row(std::size_t height) const {
        return height == 0 || cursor_row < height ? 0 : cursor_row - height + 1;
    }
};

// `cursor` is a byte offset on a character boundary; `width` the box's inner width.
InputView layout_input(std::string_view input, std::size_t cursor, std::size_t width);

}  // namespace quorl::tui
