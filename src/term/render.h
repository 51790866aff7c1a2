#pragma once

#include <string>

#include "term/buffer.h"

namespace quorl::term {

// Appends to `out` the bytes that turn a screen showing `previous` into one showing `next`
// (both over the same area): only changed cells are written, the cursor is moved only where
// the next changed cell is not where the last write left it (CUP, or CUF for a short gap),
// and SGR is sent only when the style changes (SGR 0 to drop bold or colour, 1 for bold,
// 38;5;n for colour). After a cell of uncertain width (Cluster::uncertain) the next cell is
// placed with CUP, so a terminal that draws it wider or narrower shifts nothing else. Ends with
// SGR 0 when it set any style. Writes nothing when equal. With `ascii_only` (a terminal that
// is not UTF-8) no byte above 0x7F is written: borders and arrows become ASCII look-alikes,
// any other cell '?' in each of its columns.
void diff_buffers(const Buffer& previous, const Buffer& next, std::string& out, bool ascii_only = false);

// Appends bytes that clear the screen and draw every non-blank cell of `next`.
void redraw_buffer(const Buffer& next, std::string& out, bool ascii_only = false);

}  // namespace quorl::term
