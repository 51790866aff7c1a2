#pragma once

#include <cstddef>
#include <string>

namespace quorl::tui {

// Editing of the input line: UTF-8 text split into lines at line feeds, with a byte cursor
// that always stays on a character boundary. A column counts terminal columns, as the input
// box draws the line (a wide character takes two, a combining mark none).
// Each function leaves `text` and `cursor` unchanged when the move is not possible.

void insert_char(std::string& text, std::size_t& cursor, char32_t c);
// Removes the character before the cursor.
void delete_before(std::string& text, std::size_t& cursor);
// Removes the character at the cursor.
void delete_at(std::string& text, std::size_t cursor);
void move_left(const std::string& text, std::size_t& cursor);
void move_right(const std::string& text, std::size_t& cursor);
// To the previous line, at the same column or the last character boundary before it.
void move_up(const std::string& text, std::size_t& cursor);
// To the next line, at the same column or before it, when a line feed follows the cursor
// and at least one character follows that line feed.
void move_down(const std::string& text, std::size_t& cursor);
// Start of the current line (just after the previous line feed, or 0).
void move_home(const std::string& text, std::size_t& cursor);
// End of the current line (onto the next line feed, or the end of the text).
void move_end(const std::string& text, std::size_t& cursor);

}  // namespace quorl::tui
