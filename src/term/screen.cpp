/*
 * Turns a drawn frame into terminal output and tracks what the terminal shows. finish() runs after
 * drawing: it emits the cells, then settles the cursor, then swaps the buffers so the new frame
 * becomes the baseline for the next diff.
 */
#include "term/screen.h"

#include <fmt/format.h>

#include "term/control.h"
#include "term/render.h"

namespace quorl::term {

Screen::Screen(Size size) : current_(Rect{0, 0, size.width, size.height}), next_(current_.area()) {}

void Screen::resize(Size size) {
    if (size == this->size()) return;
    current_.resize(Rect{0, 0, size.width, size.height});
    next_.resize(current_.area());
    full_redraw_ = true;
}

void Screen::finish(std::optional<Position> cursor, std::string& out) {
    const std::size_t before = out.size();
    if (full_redraw_) {
        redraw_buffer(next_, out, ascii_only_);
        full_redraw_ = false;
    } else {
        diff_buffers(current_, next_, out, ascii_only_);
    }
    const bool wrote_cells = out.size() != before;
    if (cursor) {
        // Writing cells moves the terminal's cursor, so even an unchanged position must be sent
        // again.
        if (wrote_cells || cursor_visible_ != true || cursor_at_ != *cursor) {
            fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", cursor->y + 1, cursor->x + 1);
        }
        if (cursor_visible_ != true) out += kShowCursor;
        cursor_visible_ = true;
        cursor_at_ = *cursor;
    } else if (cursor_visible_ != false) {
        // Unknown visibility also lands here, so a first frame without a cursor still hides it.
        out += kHideCursor;
        cursor_visible_ = false;
    }
    std::swap(current_, next_);
}

}  // namespace quorl::term
