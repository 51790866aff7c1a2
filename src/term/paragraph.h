#pragma once

#include <optional>

#include "term/block.h"
#include "term/buffer.h"
#include "term/rect.h"
#include "term/style.h"
#include "term/text.h"

namespace quorl::term {

// Word wrapping of a paragraph; `trim` drops the leading blanks of continuation lines.
struct Wrap {
    bool trim = false;
};

// Horizontal placement of each line. Centred lines start at (width - line width) / 2,
// rounded down.
enum class Alignment { Left, Center };

// Lines of styled spans inside an optional block, cut at the area's bottom. Without wrap a
// line longer than the width is cut; with wrap it continues on the next rows (greedy, at
// spaces; see wrap_greedy).
class Paragraph {
  public:
    explicit Paragraph(Text text) : text_(std::move(text)) {}

    Paragraph& block(Block block) {
        block_ = std::move(block);
        return *this;
    }
    // Base style every span is laid on.
    Paragraph& style(Style style) {
        style_ = style;
        return *this;
    }
    Paragraph& wrap(Wrap wrap) {
        wrap_ = wrap;
        return *this;
    }
    Paragraph& alignment(Alignment alignment) {
        alignment_ = alignment;
        return *this;
    }

    void render(Rect area, Buffer& buffer) const;

  private:
    Text text_;
    std::optional<Block> block_;
    Style style_;
    std::optional<Wrap> wrap_;
    Alignment alignment_ = Alignment::Left;
};

}  // namespace quorl::term
