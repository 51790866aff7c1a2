#pragma once

#include <optional>
#include <string>
#include <utility>

#include "term/buffer.h"
#include "term/frame.h"
#include "term/rect.h"

namespace quorl::term {

// The double buffer behind a terminal: what the terminal shows now and the frame being drawn,
// plus the cursor state. Pure: it produces bytes, the caller writes them.
class Screen {
  public:
    explicit Screen(Size size);

    Size size() const { return {current_.area().width, current_.area().height}; }
    // Writes only ASCII from now on (a terminal that is not UTF-8); see diff_buffers.
    void set_ascii_only(bool ascii_only) { ascii_only_ = ascii_only; }
    // A new size: both buffers are resized and the next render clears and redraws everything.
    // The same size changes nothing.
    void resize(Size size);
    // Forget what the terminal shows: the next render redraws everything and sets the cursor's
    // visibility again.
    void invalidate() {
        full_redraw_ = true;
        cursor_visible_.reset();
    }

    // Clears the back buffer, lets `draw(Frame&)` fill it, then appends to `out` the bytes
    // that bring the terminal to it (changed cells only), places and shows the cursor when the
    // frame set a position, hides it otherwise (only when that changed), and swaps buffers.
    template <class Draw>
    void render(Draw&& draw, std::string& out) {
        next_.reset();
        Frame frame(next_);
        std::forward<Draw>(draw)(frame);
        finish(frame.cursor_position(), out);
    }

  private:
    void finish(std::optional<Position> cursor, std::string& out);

    Buffer current_;
    Buffer next_;
    bool full_redraw_ = true;
    bool ascii_only_ = false;
    std::optional<bool> cursor_visible_;  // unknown at start
    Position cursor_at_;
};

}  // namespace quorl::term
