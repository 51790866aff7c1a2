/*
 * Turns the input text and its byte cursor into display rows in one pass over the lines. Wrapping
 * works on one line at a time, so its ranges are shifted by the line's start to become offsets
 * into the whole input.
 */
#include "tui/input_view.h"

#include <algorithm>

#include "term/char_width.h"
#include "term/wrap.h"

namespace quorl::tui {

InputView layout_input(std::string_view input, std::size_t cursor, std::size_t width) {
    InputView view;
    cursor = std::min(cursor, input.size());
    bool placed = false;
    std::size_t line_begin = 0;
    for (;;) {
        const std::size_t newline = input.find('\n', line_begin);
        const std::size_t line_end = newline == std::string_view::npos ? input.size() : newline;
        const std::string_view line = input.substr(line_begin, line_end - line_begin);
        const std::size_t first_row = view.rows.size();
        if (width == 0) {
            view.rows.push_back({line_begin, line_end});
        } else {
            for (const term::WrappedRange& range : term::wrap_greedy(line, width, false))
                view.rows.push_back({line_begin + range.begin, line_begin + range.end});
        }
        // A cursor on a line feed belongs to the line before it: in "ab\ncd", cursor 2 is on row 0
        // and cursor 3 on row 1.
        if (!placed && cursor <= line_end) {
            // The last row of this line that starts at or before the cursor.
            std::size_t row = first_row;
            while (row + 1 < view.rows.size() && view.rows[row + 1].begin <= cursor) ++row;
            std::size_t column = term::text_width(input.substr(view.rows[row].begin, cursor - view.rows[row].begin));
            // With width 5 and "hello", cursor 5 gives column 5, so it moves to row 1, column 0,
            // though rows may hold no such row.
            if (width > 0 && column >= width) {
                row += 1;
                column = 0;
            }
            view.cursor_row = row;
            view.cursor_column = column;
            placed = true;
        }
        if (newline == std::string_view::npos) break;
        line_begin = newline + 1;
    }
    return view;
}

}  // namespace quorl::tui
