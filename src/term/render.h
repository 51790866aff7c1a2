#pragma once

#include <string>

#include "term/buffer.h"

namespace quorl::term {

// Appends to `out` the bytes that turn a screen showing `previous` into one showing `next`
// (both over the same area): only changed cells are written, the cursor is moved only where
// the next changed cell is not where the last write left it (CUP, or CUF for a short gap),
// and SGR is sent only when the style changes (SGR 0 to drop bold or colour, 1 for bold,
// 38;5;n for colour). Ends with SGR 0 when it set any style. Writes nothing when equal.
void diff_buffers(const Buffer& previous, const Buffer& next, std::string& out);

// Appends bytes that clear the screen and draw every non-blank cell of `next`.
void redraw_buffer(const Buffer& next, std::string& out);

}  // namespace quorl::term
