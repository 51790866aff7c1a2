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

// Combining marks one cell keeps on its character; more would stack over the rows nearby.
inline constexpr std::size_t kMaxMarksPerCell = 2;
// Bytes one cell keeps; an emoji sequence longer than that loses its last parts.
inline constexpr std::size_t kMaxCellBytes = 48;

// One grapheme cluster (what a reader sees as one character) as one cell draws it.
struct Cluster {
    std::size_t length = 0;  // bytes of the text it takes
    int width = 1;           // columns: 1 or 2
    // Terminals disagree on its width (emoji sequences, text-style emoji, regional indicators,
    // marks that take space): whoever draws it must not trust the cursor to stand after it.
    bool uncertain = false;
};

// The cluster at the start of `text` (not empty), by the extended grapheme cluster rules, and
// into `symbol` (when given) what its cell shows. Replaced characters (is_replaced) and invalid
// bytes are clusters of their own and show U+FFFD; a zero-width joiner stays only inside an
// emoji sequence. A cluster that starts with a zero-width character has no character to join
// and shows U+FFFD with its marks. Emoji presentation (U+FE0F), skin-tone modifiers, joined
// emoji, regional-indicator pairs and keycaps take 2 columns; other clusters the width of their
// characters, at most 2. Marks past kMaxMarksPerCell and bytes past kMaxCellBytes are dropped.
Cluster next_cluster(std::string_view text, std::string* symbol = nullptr);

// Columns of a UTF-8 text drawn as one span: the sum of its clusters' widths (invalid bytes
// count as one U+FFFD each).
std::size_t text_width(std::string_view text);

}  // namespace quorl::term
