/*
 * Draws styled text into a buffer row by row. The area is clipped to the buffer, the optional
 * block is drawn and yields the inner area, then each text line is placed whole or first cut into
 * wrapped ranges. Drawing stops when the rows run out.
 */
#include "term/paragraph.h"

#include <algorithm>
#include <string>

#include "term/wrap.h"

namespace quorl::term {

namespace {

// The spans of `line` restricted to bytes [begin, end) of their concatenation.
Line slice(const Line& line, std::size_t begin, std::size_t end) {
    Line out;
    std::size_t offset = 0;
    for (const Span& span : line.spans) {
        std::size_t span_begin = offset;
        std::size_t span_end = offset + span.content.size();
        offset = span_end;
        // A span outside the range gets an empty overlap. With "ab" and "cde", the range [1, 4)
        // yields "b" and "cd", each in its own style.
        std::size_t from = std::max(begin, span_begin);
        std::size_t to = std::min(end, span_end);
        if (from >= to) continue;
        out.spans.emplace_back(span.content.substr(from - span_begin, to - from), span.style);
    }
    return out;
}

}  // namespace

void Paragraph::render(Rect area, Buffer& buffer) const {
    area = area.intersection(buffer.area());
    if (area.empty()) return;
    Rect inner = area;
    if (block_) {
        block_->render(area, buffer);
        inner = block_->inner(area);
    }
    if (inner.empty()) return;

    std::uint16_t row = 0;
    auto draw_row = [&](const Line& line) {
        std::size_t offset = 0;
        if (alignment_ == Alignment::Center) {
            std::size_t w = line.width();
            // Lines that fill or exceed the width keep offset 0; the unsigned subtraction would
            // wrap for wider ones.
            if (w < inner.width) offset = (inner.width - w) / 2;
        }
        buffer.set_line(static_cast<std::uint16_t>(inner.x + offset),
                        static_cast<std::uint16_t>(inner.y + row), line, style_,
                        inner.width - offset);
        ++row;
    };
    for (const Line& line : text_) {
        if (row >= inner.height) break;
        if (!wrap_) {
            draw_row(line);
            continue;
        }
        // Wrapping works on the joined text, so a word may cross spans; slice() then maps each
        // byte range back to styled spans.
        std::string flat;
        for (const Span& span : line.spans) flat += span.content;
        for (const WrappedRange& range : wrap_greedy(flat, inner.width, wrap_->trim)) {
            if (row >= inner.height) break;
            draw_row(slice(line, range.begin, range.end));
        }
    }
}

}  // namespace quorl::term
