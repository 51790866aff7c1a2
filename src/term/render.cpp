#include "term/render.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

#include "term/char_width.h"
#include "util/utf8.h"

namespace quorl::term {

namespace {

// The terminal's cursor and pen while a diff is written. Every diff starts and ends with the
// default pen (it resets before returning); the cursor position is unknown at the start.
// What an ASCII-only terminal shows for a cell that is not ASCII: the frame's own symbols as
// their nearest ASCII look, anything else as '?' in every column the cell takes.
void append_ascii(std::string& out, std::string_view symbol, std::size_t columns) {
    static constexpr std::pair<std::string_view, char> kLookAlikes[] = {
        {"─", '-'}, {"│", '|'}, {"┌", '+'}, {"┐", '+'}, {"└", '+'}, {"┘", '+'},
        {"║", '|'}, {"█", '#'}, {"↑", '^'}, {"↓", 'v'}, {"←", '<'}, {"→", '>'},
    };
    for (const auto& [from, to] : kLookAlikes) {
        if (symbol == from) {
            out += to;
            return;
        }
    }
    out.append(columns, '?');
}

class Writer {
  public:
    Writer(std::string& out, Rect area, bool ascii_only) : out_(out), area_(area), ascii_only_(ascii_only) {}
    ~Writer() {
        if (pen_fg_ >= 0 || pen_bold_) out_ += "\x1b[0m";
    }

    void put(std::uint16_t x, std::uint16_t y, std::string_view symbol, Style style) {
        move_to(x, y);
        set_pen(style);
        if (is_ascii(symbol)) {
            out_ += symbol;
            cursor_x_ = x + 1u;
        } else {
            const Cluster cluster = next_cluster(symbol);
            const auto advance = static_cast<std::size_t>(cluster.width);
            if (ascii_only_) {
                append_ascii(out_, symbol, advance);
            } else {
                out_ += symbol;
                // Where the terminal's cursor stands after a cell of disputed width is its own
                // opinion: the next cell is placed absolutely, so a disagreement stays in this cell.
                if (cluster.uncertain) cursor_known_ = false;
            }
            cursor_x_ = static_cast<std::uint32_t>(x + advance);
        }
        // At the right edge the terminal holds a pending wrap: its position is not ours to guess.
        if (cursor_x_ >= area_.right()) cursor_known_ = false;
    }

  private:
    void move_to(std::uint16_t x, std::uint16_t y) {
        if (cursor_known_ && cursor_y_ == y && cursor_x_ == x) return;
        if (cursor_known_ && cursor_y_ == y && cursor_x_ < x) {
            std::uint32_t gap = x - cursor_x_;
            if (gap == 1) {
                out_ += "\x1b[C";
            } else {
                fmt::format_to(std::back_inserter(out_), "\x1b[{}C", gap);
            }
        } else {
            fmt::format_to(std::back_inserter(out_), "\x1b[{};{}H", y + 1, x + 1);
        }
        cursor_known_ = true;
        cursor_x_ = x;
        cursor_y_ = y;
    }

    void set_pen(Style style) {
        const int fg = style.foreground ? int{*style.foreground} : -1;
        if (fg == pen_fg_ && style.bold == pen_bold_) return;
        const bool reset = (pen_bold_ && !style.bold) || (pen_fg_ >= 0 && fg < 0);
        out_ += "\x1b[";
        bool first = true;
        auto separate = [&] {
            if (!first) out_ += ';';
            first = false;
        };
        if (reset) {
            separate();
            out_ += '0';
        }
        if (style.bold && (reset || !pen_bold_)) {
            separate();
            out_ += '1';
        }
        if (fg >= 0 && (reset || fg != pen_fg_)) {
            separate();
            fmt::format_to(std::back_inserter(out_), "38;5;{}", fg);
        }
        out_ += 'm';
        pen_fg_ = fg;
        pen_bold_ = style.bold;
    }

    std::string& out_;
    Rect area_;
    bool ascii_only_;
    int pen_fg_ = -1;  // palette index, -1 for the default colour
    bool pen_bold_ = false;
    bool cursor_known_ = false;
    std::uint32_t cursor_x_ = 0;
    std::uint32_t cursor_y_ = 0;
};

// A continuation cell whose left neighbour is not a wide character (only a buffer edited
// cell by cell can hold one) is drawn as a blank so the terminal agrees with the buffer.
bool orphan_continuation(const Buffer& b, std::uint16_t x, std::uint16_t y) {
    if (x == b.area().x) return true;
    const Cell& left = b.at(x - 1, y);
    return left.is_continuation() || text_width(left.symbol) < 2;
}

}  // namespace

void diff_buffers(const Buffer& previous, const Buffer& next, std::string& out, bool ascii_only) {
    const Rect area = next.area();
    Writer writer(out, area, ascii_only);
    const auto& before = previous.cells();
    const auto& after = next.cells();
    std::size_t i = 0;
    for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
        for (std::uint16_t x = area.x; x < area.right(); ++x, ++i) {
            const Cell& cell = after[i];
            if (cell == before[i]) continue;
            if (cell.is_continuation()) {
                // Covered by the wide character to its left, which was written if it changed.
                if (orphan_continuation(next, x, y)) writer.put(x, y, " ", cell.style);
                continue;
            }
            writer.put(x, y, cell.symbol, cell.style);
        }
    }
}

void redraw_buffer(const Buffer& next, std::string& out, bool ascii_only) {
    out += "\x1b[0m\x1b[H\x1b[2J";
    Buffer blank(next.area());
    diff_buffers(blank, next, out, ascii_only);
}

}  // namespace quorl::term
