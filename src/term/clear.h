#pragma once

#include "term/buffer.h"
#include "term/rect.h"

namespace quorl::term {

// Resets every cell of its area to a blank with default colours (under a popup window).
struct Clear {
    void render(Rect area, Buffer& buffer) const { buffer.clear(area); }
};

}  // namespace quorl::term
