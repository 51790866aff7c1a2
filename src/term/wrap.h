#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::term {

// Costs of optimal-fit line breaking.
inline constexpr long long kWrapLineCost = 1000;         // every line
inline constexpr long long kWrapOverflowCost = 2500;     // every column past the width
inline constexpr long long kWrapShortLastLineCost = 25;  // last line under a quarter of the width
inline constexpr long long kWrapHyphenCost = 25;         // a line ending in a break after a hyphen

// Columns between tab stops.
inline constexpr std::size_t kTabStopColumns = 8;

// `text` with every tab replaced by the spaces up to the next tab stop, counted in columns from
// the start of its line (line feeds start lines). Text without tabs comes back unchanged.
std::string expand_tabs(std::string_view text);

// Breaks `text` into lines of at most `width` terminal columns with optimal-fit breaking:
// the text is split at line feeds first, then each part independently takes the break points
// of least total cost (costs above; a fitting line other than the last also costs the square
// of its unused columns). Words are separated by ASCII spaces only; a word may also break
// after a '-' that is neither its first nor its last character and is not followed by another
// '-'; a piece wider than `width` is cut into pieces of at most `width` columns. Spaces at
// line ends are dropped. An empty text gives one empty line; width 0 still gives at least one
// line (each word on its own line). Of equally cheap breakings, the one with fuller earlier
// lines wins.
// Runs in O(n log n) for n words. Invalid UTF-8 is passed through; the buffer replaces it.
std::vector<std::string> wrap_optimal_fit(std::string_view text, std::size_t width);

// The number of lines wrap_optimal_fit(text, width) gives, without building them: a frame
// counts the lines of every message but builds only those in view.
std::size_t count_wrapped_lines(std::string_view text, std::size_t width);

// Greedy word wrapping of one line for the paragraph widget, as byte ranges of `text`: a row
// ends before the word that does not fit (its trailing blanks are not part of the range), and a
// word wider than `width` is cut. The blanks where a row ended start the next row, unless
// `trim`, which drops the leading blanks of every row but the first.
struct WrappedRange {
    std::size_t begin;
    std::size_t end;
};
std::vector<WrappedRange> wrap_greedy(std::string_view text, std::size_t width, bool trim);

}  // namespace quorl::term
