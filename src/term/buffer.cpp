/*
 * Holds a rectangle of styled cells, row by row, and keeps wide characters consistent as text is
 * written over them. Both set_string and set_line go through put, which splits text into clusters,
 * and write_cell, which stores one cluster and blanks the remains of any wide character it cuts. A
 * wide character is a head cell followed by a cell with an empty symbol.
 */
#include "term/buffer.h"

#include <algorithm>

#include "term/char_width.h"
#include "util/utf8.h"

namespace quorl::term {

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

void Buffer::resize(Rect area) {
    // The area and the cell count must change together, because index derives offsets from the
    // area's origin and width.
    area_ = area;
    cells_.assign(area.area(), Cell{});
}

void Buffer::reset() {
    for (Cell& cell : cells_) {
        cell.symbol.assign(1, ' ');
        cell.style = Style{};
    }
}

void Buffer::clear(Rect area) {
    area = area.intersection(area_);
    if (area.empty()) return;
    const auto last = static_cast<std::uint16_t>(area.right() - 1);
    for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
        // A wide character cut by the area's edge loses its other half.
        if (at(area.x, y).is_continuation() && area.x > area_.x)
            at(area.x - 1, y).symbol.assign(1, ' ');
        if (last + 1u < area_.right() && at(last + 1, y).is_continuation())
            at(last + 1, y).symbol.assign(1, ' ');
        for (std::uint16_t x = area.x; x <= last; ++x) at(x, y) = Cell{};
    }
}

void Buffer::set_style(Rect area, Style style) {
    area = area.intersection(area_);
    for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
        for (std::uint16_t x = area.x; x < area.right(); ++x) at(x, y).style = style;
    }
}

bool Buffer::write_cell(std::uint16_t& x, std::uint16_t y, std::string_view symbol, int width, Style style,
                        std::uint32_t limit) {
    // With x 9 and limit 10, a width of 2 reaches 11 and is refused, leaving x and the cells
    // untouched.
    if (x + static_cast<std::uint32_t>(width) > limit) return false;  // never half a wide cluster
    // Overwriting half of a wide character blanks its other half.
    if (at(x, y).is_continuation() && x > area_.x) at(x - 1, y).symbol.assign(1, ' ');
    Cell& head = at(x, y);
    head.symbol.assign(symbol);
    head.style = style;
    if (width == 2) {
        // The limit put passes never exceeds area_.right(), so the check above ensures that this
        // column exists.
        Cell& tail = at(x + 1, y);
        tail.symbol.clear();
        tail.style = style;
    }
    x = static_cast<std::uint16_t>(x + width);
    // The cell after the cluster may be the tail of a wide character whose head was just
    // overwritten: a narrow write at column 4 over a wide one at 4 and 5 blanks 5.
    if (x < area_.right() && at(x, y).is_continuation()) at(x, y).symbol.assign(1, ' ');
    return true;
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 Style style, std::size_t max_width) {
    bool stopped = false;
    return put(x, y, text, style, max_width, stopped);
}

std::uint16_t Buffer::put(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                          std::size_t max_width, bool& stopped) {
    if (!contains(x, y)) {
        stopped = true;
        return x;
    }
    // Capping max_width keeps the sum from overflowing when it is the size_t maximum. With right
    // edge 80, x 10 and max_width 5, the limit is 15.
    const std::uint32_t limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        area_.right(), std::uint64_t{x} + std::min<std::size_t>(max_width, 0x10000)));
    thread_local std::string symbol;
    while (!text.empty()) {
        auto b = static_cast<unsigned char>(text[0]);
        bool fits;
        std::size_t length = 1;
        // Printable ASCII followed by ASCII or the end is a cluster by itself, so the full lookup
        // is skipped.
        if (b >= 0x20 && b < 0x7f && (text.size() == 1 || static_cast<unsigned char>(text[1]) < 0x80)) {
            fits = write_cell(x, y, text.substr(0, 1), 1, style, limit);
        } else {
            const Cluster cluster = next_cluster(text, &symbol);
            length = cluster.length;
            fits = write_cell(x, y, symbol, cluster.width, style, limit);
        }
        if (!fits) {
            stopped = true;
            break;
        }
        text.remove_prefix(length);
    }
    return x;
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, Style base,
                               std::size_t max_width) {
    const std::uint16_t start = x;
    bool stopped = false;
    for (const Span& span : line.spans) {
        x = put(x, y, span.content, base.patch(span.style),
                max_width - static_cast<std::size_t>(x - start), stopped);
        // Without this, a narrow later span could fill the column that a wide cluster was refused.
        if (stopped) break;
    }
    return x;
}

std::size_t Line::width() const {
    std::size_t w = 0;
    for (const Span& span : spans) w += text_width(span.content);
    return w;
}

}  // namespace quorl::term
