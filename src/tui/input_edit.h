#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorl::tui {

// Editing of the input line: UTF-8 text split into lines at line feeds, with a byte cursor
// that always stays on a character boundary. A column counts terminal columns, as the input
// box draws the line (a wide character takes two, a combining mark none).
// Each function leaves `text` and `cursor` unchanged when the move is not possible.

// Longest input line kept, in bytes. Typing stays far below it; pastes are cut to it.
inline constexpr std::size_t kMaxInputBytes = 16 * 1024;

void insert_char(std::string& text, std::size_t& cursor, char32_t c);
// Inserts valid UTF-8 `insert` at the cursor, as much of it as fits under kMaxInputBytes (cut at
// a character boundary); the cursor moves past what was inserted. False when some was left out.
bool insert_text(std::string& text, std::size_t& cursor, std::string_view insert);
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
