#pragma once

#include <cstddef>
#include <string>

namespace quorl::tui {

// Editing of the input line: UTF-8 text split into lines at line feeds, with a byte cursor
// that always stays on a character boundary. A column counts characters, not bytes.
// Each function leaves `text` and `cursor` unchanged when the move is not possible.

void insert_char(std::string& text, std::size_t& cursor, char32_t c);
// Removes the character before the cursor.
void delete_before(std::string& text, std::size_t& cursor);
// Removes the character at the cursor.
void delete_at(std::string& text, std::size_t cursor);
void move_left(const std::string& text, std::size_t& cursor);
void move_right(const std::string& text, std::size_t& cursor);
// To the previous line, same column clamped to its length.
void move_up(const std::string& text, std::size_t& cursor);
// To the next line, same column clamped to its length, when a line feed follows the cursor
// and at least one character follows that line feed.
void move_down(const std::string& text, std::size_t& cursor);
// Start of the current line (just after the previous line feed, or 0).
void move_home(const std::string& text, std::size_t& cursor);
// End of the current line (onto the next line feed, or the end of the text).
void move_end(const std::string& text, std::size_t& cursor);

// Characters in text[begin, end) (both on character boundaries).
std::size_t count_chars(const std::string& text, std::size_t begin, std::size_t end);

}  // namespace quorl::tui
