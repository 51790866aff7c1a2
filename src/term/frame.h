#pragma once

#include <optional>

#include "term/buffer.h"
#include "term/rect.h"

namespace quorl::term {

// What one draw call fills in: the cells of the next screen and, optionally, where the
// terminal cursor is shown (no position: the cursor is hidden).
class Frame {
  public:
    explicit Frame(Buffer& buffer) : buffer_(&buffer) {}

    // The whole screen.
    Rect area() const { return buffer_->area(); }
    Buffer& buffer() { return *buffer_; }

    // Draws any widget with a `render(Rect, Buffer&) const` member into `area`.
    template <class Widget>
    void render_widget(const Widget& widget, Rect area) {
        widget.render(area, *buffer_);
    }

    void set_cursor_position(Position p) { cursor_ = p; }
    std::optional<Position> cursor_position() const { return cursor_; }

  private:
    Buffer* buffer_;
    std::optional<Position> cursor_;
};

}  // namespace quorl::term
