#pragma once

#include <cstddef>
#include <string_view>

namespace quorl::term {

// C0 controls, DEL and C1 controls.
constexpr bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

// Whether a character is drawn as U+FFFD instead of itself. This is the one place that decides
// what may reach the terminal, and the buffer asks it for every character of every pane:
// controls (C0, DEL, C1), format characters (general category Cf: bidi embeddings, overrides
// and isolates, zero-width spaces and joiners, ...), the line and paragraph separators
// U+2028 and U+2029, and everything wcwidth cannot size (unassigned code points,
// noncharacters, surrogates, values past U+10FFFF). Emoji, wide characters and combining
// marks are kept.
bool is_replaced(char32_t c);

// Columns a character takes on the terminal, following wcwidth in a UTF-8 locale whatever
// the process locale: 0 for combining and other zero-width characters, 2 for wide ones.
// A replaced character counts 1, the width of its U+FFFD.
int char_width(char32_t c);

// Columns of a UTF-8 text drawn as one span (invalid bytes count as one U+FFFD each). A
// zero-width character at the very start has nothing in the span to join, so it is drawn as,
// and counts as, one U+FFFD.
std::size_t text_width(std::string_view text);

}  // namespace quorl::term
