/*
 * Edits the input text and moves its cursor, a byte offset that has to lie within the text and at
 * the start of a character or at its end. Deleting and moving sideways step over whole characters
 * by skipping UTF-8 continuation bytes. Moving up or down measures the column in the current line
 * and looks for the same column in the neighbouring one.
 */
#include "tui/input_edit.h"

#include <algorithm>

#include "term/char_width.h"
#include "util/utf8.h"

namespace quorl::tui {

namespace {

// From the end of "aé", offset 3, this passes the continuation byte at 2 and gives 1.
std::size_t previous_boundary(const std::string& text, std::size_t at) {
    if (at == 0) return 0;
    std::size_t p = at - 1;
    while (p > 0 && is_utf8_continuation(text[p])) --p;
    return p;
}

std::size_t next_boundary(const std::string& text, std::size_t at) {
    if (at >= text.size()) return text.size();
    std::size_t p = at + 1;
    while (p < text.size() && is_utf8_continuation(text[p])) ++p;
    return p;
}

std::size_t line_start(const std::string& text, std::size_t at) {
    if (at == 0) return 0;
    // The search starts before the cursor, so a cursor on a line feed belongs to the line which
    // that line feed ends.
    auto nl = text.rfind('\n', at - 1);
    return nl == std::string::npos ? 0 : nl + 1;
}

std::size_t line_end(const std::string& text, std::size_t at) {
    auto nl = text.find('\n', at);
    return nl == std::string::npos ? text.size() : nl;
}

// Columns of text[begin, at) as the input box draws them.
std::size_t columns(const std::string& text, std::size_t begin, std::size_t at) {
    return term::text_width(std::string_view(text).substr(begin, at - begin));
}

// The last position in the line [begin, end) whose column does not pass `column`: on a wide
// character that `column` falls inside, the cursor stays before it.
std::size_t position_at_column(const std::string& text, std::size_t begin, std::size_t end, std::size_t column) {
    std::size_t p = begin;
    while (p < end) {
        const std::size_t next = next_boundary(text, p);
        // Measures from the start of the line each time. For "a" and a two-column character,
        // column 2 stops at offset 1, as the second character would end at column 3.
        if (columns(text, begin, next) > column) break;
        p = next;
    }
    return p;
}

}  // namespace

void insert_char(std::string& text, std::size_t& cursor, char32_t c) {
    std::string bytes;
    append_utf8(bytes, c);
    text.insert(cursor, bytes);
    cursor += bytes.size();
}

void delete_before(std::string& text, std::size_t& cursor) {
    if (cursor == 0) return;
    std::size_t start = previous_boundary(text, cursor);
    text.erase(start, cursor - start);
    cursor = start;
}

void delete_at(std::string& text, std::size_t cursor) {
    if (cursor >= text.size()) return;
    text.erase(cursor, next_boundary(text, cursor) - cursor);
}

void move_left(const std::string& text, std::size_t& cursor) { cursor = previous_boundary(text, cursor); }

void move_right(const std::string& text, std::size_t& cursor) { cursor = next_boundary(text, cursor); }

void move_up(const std::string& text, std::size_t& cursor) {
    std::size_t start = line_start(text, cursor);
    // On the first line the cursor stays where it is.
    if (start == 0) return;
    std::size_t column = columns(text, start, cursor);
    std::size_t previous_end = start - 1;  // the line feed ending the previous line
    std::size_t previous_start = line_start(text, previous_end);
    cursor = position_at_column(text, previous_start, previous_end, column);
}

void move_down(const std::string& text, std::size_t& cursor) {
    auto nl = text.find('\n', cursor);
    if (nl == std::string::npos || nl + 1 >= text.size()) return;
    std::size_t column = columns(text, line_start(text, cursor), cursor);
    std::size_t next_start = nl + 1;
    cursor = position_at_column(text, next_start, line_end(text, next_start), column);
}

void move_home(const std::string& text, std::size_t& cursor) { cursor = line_start(text, cursor); }

void move_end(const std::string& text, std::size_t& cursor) { cursor = line_end(text, cursor); }

// Returns false when `insert` had to be cut to fit; the part that fits is still inserted.
bool insert_text(std::string& text, std::size_t& cursor, std::string_view insert) {
    // insert_char() does not check the limit, so the text may already be past it; room is then 0
    // instead of a wrapped unsigned value.
    const std::size_t room = text.size() < kMaxInputBytes ? kMaxInputBytes - text.size() : 0;
    bool whole = insert.size() <= room;
    if (!whole) {
        // A cut in front of a continuation byte would split a character, so it moves back. With
        // room for 4 bytes, "abc€" is cut to "abc".
        std::size_t end = room;
        while (end > 0 && is_utf8_continuation(insert[end])) --end;
        insert = insert.substr(0, end);
    }
    text.insert(cursor, insert);
    cursor += insert.size();
    return whole;
}

}  // namespace quorl::tui
