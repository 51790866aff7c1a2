#pragma once

#include <cstddef>
#include <string_view>

namespace quorl::term {

// C0 controls, DEL and C1 controls: never sent to the terminal as they are.
constexpr bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

// Columns a character takes on the terminal, following wcwidth in a UTF-8 locale whatever
// the process locale: 0 for combining and other zero-width characters, 2 for wide ones.
// Controls and unassigned characters count 1, the width of the U+FFFD that replaces them.
int char_width(char32_t c);

// Columns of a UTF-8 text (invalid bytes count as one U+FFFD each).
std::size_t text_width(std::string_view text);

}  // namespace quorl::term
