/*
 * Paints one frame of the terminal client: title, messages, stats, logs and input line, with the
 * help laid over them when asked for. `draw` splits the screen and gives each pane its rectangle;
 * the two scrolling panes also get the DrawCache, which holds wrapped lines and their running
 * offsets. Those panes find the entry at the top by binary search in the offsets and walk forwards
 * from there. Clamped scroll offsets, the follow flag and the reading anchor are written back to
 * App, where the next frame picks them up.
 */
#include "tui/draw.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "term/block.h"
#include "term/clear.h"
#include "term/layout.h"
#include "term/paragraph.h"
#include "term/scrollbar.h"
#include "tui/clock_text.h"
#include "tui/commands.h"
#include "tui/help_text.h"
#include "tui/input_view.h"

namespace quorl::tui {

namespace {

using term::Block;
using term::Buffer;
using term::Constraint;
using term::Direction;
using term::Line;
using term::Paragraph;
using term::Rect;
using term::Span;
using term::Style;

Style colour(std::uint8_t c) { return Style{}.fg(c); }

// Sizes and offsets are unsigned, so a plain subtraction would wrap to a huge number when a pane
// is smaller than its borders.
std::size_t minus_or_zero(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Clamps `scroll` to the last screenful of `lines` in `view` rows and returns the clamped value.
std::size_t clamp_scroll(std::size_t& scroll, std::size_t lines, std::size_t view) {
    // With 50 lines in 10 rows, kScrollEnd becomes 40; when all lines fit, the result is 0.
    scroll = std::min(scroll, minus_or_zero(lines, view));
    return scroll;
}

// Text width used for wrapping inside a pane of `width` columns: two borders and two more.
std::size_t text_width(const Rect& pane) { return minus_or_zero(pane.width, 4); }

void draw_scrollbar(const Rect& pane, Buffer& buffer, std::size_t lines, std::size_t position) {
    term::Scrollbar(lines, position).render(pane.inner(0, 1), buffer);
}

void draw_title(term::Frame& frame, const Rect& area) {
    Paragraph title(term::Text{Line(std::string(kTitleText), colour(term::kCyan).set_bold())});
    title.block(Block().border_style(colour(term::kCyan))).alignment(term::Alignment::Center);
    frame.render_widget(title, area);
}

// Scrolled up: when the lines before the view changed since the last frame (the list, the
// width, or estimates that became counts), the line the reader was at moves with its message.
// Keys pressed since then still count, and the top stays the top. A message that left the
// list took every message before it along (they leave at the front): the view goes to the top.
void keep_reading_position(App& app, const DrawCache::MessageLayout& layout) {
    if (!app.messages_anchor || app.messages_scroll == 0) return;
    const App::MessagesAnchor& anchor = *app.messages_anchor;
    // An equal generation means the offsets are those the anchor was taken from: messages_scroll
    // still fits them, key presses included.
    if (anchor.generation == layout.generation) return;
    std::size_t target = 0;
    for (std::size_t i = 0; i < layout.wrapped.size(); ++i) {
        if (layout.wrapped[i]->message_id == anchor.message_id) {
            const std::size_t lines = layout.offsets[i + 1] - layout.offsets[i];
            target = layout.offsets[i] + std::min(anchor.line, lines - 1);
            break;
        }
    }
    // The distance scrolled since the recording is applied to the new position. Recorded at 10 and
    // now at 12, with the line found at 7, the view goes to 9; had it moved to 8 instead, it would
    // go to 5.
    if (app.messages_scroll >= anchor.scroll) {
        const std::size_t moved = app.messages_scroll - anchor.scroll;
        // A jump to kScrollEnd makes `moved` huge, so the sum is capped before it can wrap round
        // to a small line number. The caller clamps it to the real end.
        app.messages_scroll = moved > kScrollEnd - target ? kScrollEnd : target + moved;
    } else {
        app.messages_scroll = minus_or_zero(target, anchor.scroll - app.messages_scroll);
    }
}

// The order matters here: the layout comes first, then the reading position is corrected against
// it, then the lines in view are counted, and last the offset is clamped and the rows are drawn.
// Clamping earlier would use a total that counting may still change.
void draw_messages(term::Frame& frame, const Rect& area, App& app, DrawCache& cache) {
    Buffer& buffer = frame.buffer();
    Style border = colour(app.focus == Focus::Messages ? term::kYellow : term::kWhite);
    app.messages->read([&](const std::vector<data::Message>& list, std::uint64_t version) {
        // This return leaves the lambda before the cache, the scroll offset or the anchor is
        // touched.
        if (list.empty()) {
            Paragraph empty(term::Text{Line(std::string(kNoMessages))});
            empty.block(Block().title(Line("Messages")).border_style(border));
            frame.render_widget(empty, area);
            return;
        }
        Block block = Block().title(Line("Messages (" + std::to_string(list.size()) + " total)")).border_style(border);
        block.render(area, buffer);
        const Rect inner = block.inner(area);
        const std::size_t view = minus_or_zero(area.height, 2);
        const std::size_t width = minus_or_zero(text_width(area), kMessageGutterColumns);
        const auto& layout = cache.messages(list, version, width);
        if (!app.messages_follow) keep_reading_position(app, layout);
        // At the end the pane follows the newest message; scrolled up, it stays where it is.
        // The lines in view are counted before they are placed: the last screenful when
        // following, else those from the first line shown on (which keeps its place).
        if (!app.messages_follow && app.messages_scroll < minus_or_zero(layout.offsets.back(), view)) {
            cache.count_from(app.messages_scroll, view);
        }
        // Asked again after counting, since the total may have changed. With 50 lines in 10 rows,
        // an offset of 40 or more is the end, which is how scrolling down turns following back on.
        if (app.messages_follow || app.messages_scroll >= minus_or_zero(layout.offsets.back(), view)) {
            cache.count_tail(view);
            app.messages_follow = true;
            // Stands for the end until clamp_scroll below replaces it with a real line number,
            // once the tail has been counted.
            app.messages_scroll = kScrollEnd;
        }
        const std::size_t total = layout.offsets.back();
        const std::size_t first = clamp_scroll(app.messages_scroll, total, view);
        const std::size_t last = std::min(total, first + view);

        // The message holding line `first`, then walk forwards.
        std::size_t index = static_cast<std::size_t>(
            std::upper_bound(layout.offsets.begin(), layout.offsets.end(), first) - layout.offsets.begin() - 1);
        // In a pane with no rows for text, `first` can equal `total`; the search then gives an
        // index one past the last message, which must not be read.
        if (first < total) {
            // Recorded while following too, so that the first scroll upwards already has a line to
            // hold on to.
            app.messages_anchor =
                App::MessagesAnchor{layout.wrapped[index]->message_id, first - layout.offsets[index], first, layout.generation};
        }
        const Style header = colour(term::kGreen).set_bold();
        const Style gutter = colour(term::kGray);
        for (std::size_t line = first, row = 0; line < last; ++line, ++row) {
            while (line >= layout.offsets[index + 1]) ++index;
            const auto& lines = layout.wrapped[index]->lines();
            const std::size_t k = line - layout.offsets[index];
            const auto y = static_cast<std::uint16_t>(inner.y + row);
            if (k == 0) {
                // "Anonymous (you): 12:04:31": one's own posts are marked, and every message
                // carries the time it was written (its sender's clock).
                const data::Message& message = list[index];
                std::vector<Span> spans{Span(std::string(kAuthorName), header)};
                if (app.own_posts->contains(message.message_id)) spans.emplace_back(kOwnPostMark, colour(term::kCyan));
                spans.emplace_back(":");
                // A timestamp without a displayable time leaves out the space as well, so the
                // header ends at the colon.
                if (std::string time = clock_time_of(message.timestamp); !time.empty()) {
                    spans.emplace_back(" " + time, colour(term::kGray));
                }
                buffer.set_line(inner.x, y, Line(std::move(spans)), Style{}, inner.width);
            } else if (k <= lines.size()) {
                const Style text = colour(index % 2 == 0 ? term::kWhite : term::kGray);
                buffer.set_line(inner.x, y,
                                Line(std::vector<Span>{Span(std::string(kMessageGutter), gutter), Span(lines[k - 1], text)}),
                                Style{}, inner.width);
            }
        }
        if (total > view) draw_scrollbar(area, buffer, total, first);
    });
}

// A text behind a lock the drawing only tries: "Loading..." while a writer holds it.
std::string try_read(const StatusText& text) {
    // The returned string is a copy made while the shared lock is still held, so a later `set`
    // cannot change it during drawing.
    std::shared_lock lock(text.mutex, std::try_to_lock);
    return lock.owns_lock() ? text.text : "Loading...";
}

void draw_stats(term::Frame& frame, const Rect& area, const App& app) {
    std::string status = try_read(*app.status);
    auto row = [](const char* label, std::string value, std::uint8_t value_colour) {
        return Line(std::vector<Span>{Span(label, colour(term::kCyan)), Span(std::move(value), colour(value_colour))});
    };
    // The counters are loaded one after another, so a frame may mix values from slightly different
    // moments.
    term::Text text{
        row("Tor Clients: ", std::to_string(app.tor_clients->load()), term::kGreen),
        row("Receiving: ", std::to_string(app.receiving->load()), term::kYellow),
        row("Unread: ", std::to_string(app.unread->load()), term::kRed),
        row("Node: ", try_read(*app.node), term::kGreen),
        row("Status: ", std::move(status), term::kGreen),
    };
    Paragraph stats(std::move(text));
    stats.block(Block().title(Line("Stats")).border_style(colour(term::kCyan))).wrap(term::Wrap{.trim = true});
    frame.render_widget(stats, area);
}

// Matches the exact upper-case names; any other level is drawn in white.
std::uint8_t level_colour(std::string_view level) {
    if (level == "ERROR") return term::kRed;
    if (level == "WARN") return term::kYellow;
    if (level == "INFO") return term::kGreen;
    if (level == "DEBUG") return term::kBlue;
    return term::kWhite;
}

// Entries are shown last first, so offset 0 shows the end of `app.logs` and needs no follow flag.
// Scrolled down, the pane keeps its line number, not its text, when entries are added.
void draw_logs(term::Frame& frame, const Rect& area, App& app, DrawCache& cache) {
    Style border = colour(app.focus == Focus::Logs ? term::kYellow : term::kWhite);
    if (app.logs.empty()) {
        Paragraph empty(term::Text{Line(std::string(kNoLogs))});
        empty.block(Block().title(Line("Logs")).border_style(border));
        frame.render_widget(empty, area);
        return;
    }
    Buffer& buffer = frame.buffer();
    Block block = Block().title(Line("Logs (" + std::to_string(app.logs.size()) + " total)")).border_style(border);
    block.render(area, buffer);
    const Rect inner = block.inner(area);
    const std::size_t view = minus_or_zero(area.height, 2);
    const auto& layout = cache.logs(app.logs, text_width(area));
    const std::size_t total = layout.offsets.back();
    const std::size_t first = clamp_scroll(app.logs_scroll, total, view);
    const std::size_t last = std::min(total, first + view);

    std::size_t index = static_cast<std::size_t>(
        std::upper_bound(layout.offsets.begin(), layout.offsets.end(), first) - layout.offsets.begin() - 1);
    const std::size_t count = app.logs.size();
    for (std::size_t line = first, row = 0; line < last; ++line, ++row) {
        while (line >= layout.offsets[index + 1]) ++index;
        // The layout counts from the end of the list: with 5 entries, index 0 is `logs[4]`.
        // Offsets and entries must use this same order, or heads would appear on other entries'
        // text.
        const LogEntry& entry = app.logs[count - 1 - index];
        const auto& lines = layout.wrapped[index]->lines();
        const std::size_t k = line - layout.offsets[index];
        const auto y = static_cast<std::uint16_t>(inner.y + row);
        if (k == 0) {
            // The placeholder the head was wrapped as gives way to the head itself.
            std::string_view text = lines[0];
            std::vector<Span> spans;
            // Zero means that no room was set aside for a head, so the line is drawn as it was
            // wrapped.
            const std::size_t placeholder = layout.prefix_columns[index];
            if (placeholder > 0) {
                // The first wrapped line can be shorter than the placeholder, and removing more
                // than a view holds is undefined.
                text.remove_prefix(std::min(placeholder, text.size()));
                // The level, its two brackets and one more byte make 7 for "INFO"; only a longer
                // head has the time put in front.
                if (log_line_head(entry, log_wrap_width(text_width(area))).size() > entry.level.size() + 3) {
                    spans.emplace_back(entry.time, colour(term::kGray));
                    spans.emplace_back(" ");
                }
                spans.emplace_back("[" + entry.level + "]", colour(level_colour(entry.level)).set_bold());
            }
            spans.emplace_back(std::string(text));
            buffer.set_line(inner.x, y, Line(std::move(spans)), Style{}, inner.width);
        } else {
            // Unlike in the messages pane, `lines[0]` is the head line itself, so continuation
            // lines use `k` directly.
            std::string indented(kLogContinuationIndent, ' ');
            indented += lines[k];
            buffer.set_string(inner.x, y, indented, Style{}, inner.width);
        }
    }
    if (total > view) draw_scrollbar(area, buffer, total, first);
}

void draw_input(term::Frame& frame, const Rect& area, const App& app) {
    const bool insert = app.mode == InputMode::Insert;
    Block block = Block().title(input_title(app)).border_style(colour(insert ? term::kYellow : term::kBlue));
    const Rect inner = block.inner(area);
    // The rows are wrapped here, as the cursor is placed, and the view shows the cursor's row.
    const InputView view = layout_input(app.input, app.cursor, inner.width);
    // Just the rows that fit are drawn, starting here; the cursor's row below is counted from the
    // same `first`, so text and cursor stay together.
    const std::size_t first = view.first_visible_row(inner.height);
    term::Text text;
    for (std::size_t row = first; row < view.rows.size() && row < first + inner.height; ++row) {
        const auto& r = view.rows[row];
        text.emplace_back(app.input.substr(r.begin, r.end - r.begin), colour(term::kWhite));
    }
    // No wrap is set, because the rows are already broken to the inner width; breaking them again
    // could part the text from the computed cursor position.
    Paragraph input(std::move(text));
    input.block(std::move(block));
    frame.render_widget(input, area);

    // In Normal mode no cursor is placed, nor in a box without room inside its borders.
    if (!insert || inner.empty()) return;
    constexpr std::size_t kMax = std::numeric_limits<std::uint16_t>::max();
    // With the inner area at row 22, the cursor on row 3 and `first` at 3, it lands on row 22. The
    // cap keeps the narrowing casts from wrapping.
    frame.set_cursor_position(
        {static_cast<std::uint16_t>(std::min(inner.x + view.cursor_column, kMax)),
         static_cast<std::uint16_t>(std::min(inner.y + (view.cursor_row - first), kMax))});
}

void draw_help(term::Frame& frame, const Rect& screen) {
    const Rect area = term::centered_rect(60, 70, screen);
    // The panes beneath are already in the buffer, so their text must be wiped before the help is
    // drawn, or it would show through wherever the help writes nothing.
    frame.render_widget(term::Clear{}, area);
    term::Text text;
    text.reserve(kHelpLines.size());
    for (std::size_t i = 0; i < kHelpLines.size(); ++i) {
        text.emplace_back(std::string(kHelpLines[i]), i == 0 ? colour(term::kCyan).set_bold() : Style{});
    }
    Paragraph help(std::move(text));
    help.block(Block().title(Line("Help")).border_style(colour(term::kYellow))).wrap(term::Wrap{.trim = true});
    frame.render_widget(help, area);
}

}  // namespace

// The first case that fits wins: Normal mode, then a pending hint, then the byte count of a post
// with text, then the plain Insert title.
term::Line input_title(const App& app) {
    if (app.mode == InputMode::Normal) return Line(std::string(kNormalInputTitle));
    if (!app.input_hint.empty()) return Line("Input [INSERT] - " + app.input_hint, colour(term::kYellow));
    ParsedCommand command = parse_command(app.input);
    if (command.word != "post" || command.argument.empty()) return Line(std::string(kInsertInputTitle));
    // The post's size as it would be sent; past a message's room it is cut at Enter.
    const std::size_t bytes = command.argument.size();
    // A post of exactly kContentBytes is not over, which agrees with cut_to_content leaving that
    // length alone.
    const bool over = bytes > data::kContentBytes;
    std::string count = fmt::format("{}/{} bytes{}", bytes, data::kContentBytes, over ? ", cut on send" : "");
    return Line(std::vector<Span>{
        Span("Input [INSERT] "),
        Span(std::move(count), over ? colour(term::kRed).set_bold() : Style{}),
        Span(" - Enter sends, \\+Enter new line, Esc to stop"),
    });
}

void draw(term::Frame& frame, App& app, DrawCache& cache) {
    const Rect screen = frame.area();
    // Title and input take 3 rows each, two of them borders, so the input box shows a single row
    // of text. A 24-row screen leaves 18 for the middle.
    const auto rows = term::split(screen, Direction::Vertical,
                                  {Constraint::length(3), Constraint::min(0), Constraint::length(3)});
    const auto columns = term::split(rows[1], Direction::Horizontal,
                                     {Constraint::percentage(70), Constraint::percentage(30)});
    // Eight rows hold the five stats lines and two borders, with one to spare for a line that
    // wraps; the logs get the rest.
    const auto right = term::split(columns[1], Direction::Vertical, {Constraint::length(8), Constraint::min(0)});

    draw_title(frame, rows[0]);
    draw_messages(frame, columns[0], app, cache);
    draw_stats(frame, right[0], app);
    draw_logs(frame, right[1], app, cache);
    draw_input(frame, rows[2], app);
    // Drawn last, as it overwrites part of the panes.
    if (app.show_help) draw_help(frame, screen);
}

// The cache lasts for this one call, so everything is wrapped afresh, while scroll offsets and the
// anchor are still written back to `app`.
void draw(term::Frame& frame, App& app) {
    DrawCache fresh;
    draw(frame, app, fresh);
}

}  // namespace quorl::tui
