#include "term/wrap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "term/char_width.h"
#include "util/utf8.h"

namespace quorl::term {

namespace {

using Cost = long long;

// A piece of text that is never broken inside: bytes [begin, end) of the part, its columns,
// the spaces after it and whether a line may end after it only by a hyphen break.
struct Fragment {
    std::size_t begin;
    std::size_t end;
    std::size_t width;
    std::size_t spaces;
    bool hyphen_break;
};

struct Char {
    std::size_t length;
    std::size_t width;
};

// The grapheme cluster at `at`, as the buffer draws it: a line never breaks inside one.
Char char_at(std::string_view text, std::size_t at) {
    auto b = static_cast<unsigned char>(text[at]);
    // Controls count one column: they are drawn as U+FFFD.
    if (b < 0x80 && (at + 1 == text.size() || static_cast<unsigned char>(text[at + 1]) < 0x80)) return {1, 1};
    const Cluster c = next_cluster(text.substr(at));
    return {c.length, static_cast<std::size_t>(c.width)};
}

// The same within a piece that ends at `end`: a cluster never reaches past its piece.
Char char_at(std::string_view text, std::size_t at, std::size_t end) {
    return char_at(text.substr(0, end), at);
}

bool all_ascii(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    }
    return true;
}

// Appends `piece` (bytes [begin, end) of `text`) cut into fragments of at most `width`
// columns; a single character wider than `width` still makes a fragment of its own. `ascii`:
// the text is all ASCII, one column a byte.
void add_piece(std::string_view text, std::size_t begin, std::size_t end, std::size_t spaces,
               bool hyphen_break, std::size_t width, bool ascii, std::vector<Fragment>& out) {
    std::size_t piece_width = 0;
    if (ascii) {
        piece_width = end - begin;  // controls count one column too
        if (width == 0 || piece_width <= width) {
            out.push_back({begin, end, piece_width, spaces, hyphen_break});
            return;
        }
        for (; end - begin > width; begin += width) out.push_back({begin, begin + width, width, 0, false});
        out.push_back({begin, end, end - begin, spaces, hyphen_break});
        return;
    } else {
        for (std::size_t at = begin; at < end;) {
            Char c = char_at(text, at, end);
            piece_width += c.width;
            at += c.length;
        }
    }
    if (width == 0 || piece_width <= width) {
        out.push_back({begin, end, piece_width, spaces, hyphen_break});
        return;
    }
    std::size_t start = begin;
    std::size_t columns = 0;
    for (std::size_t at = begin; at < end;) {
        Char c = char_at(text, at, end);
        if (columns > 0 && c.width > 0 && columns + c.width > width) {
            out.push_back({start, at, columns, 0, false});
            start = at;
            columns = 0;
        }
        columns += c.width;
        at += c.length;
    }
    out.push_back({start, end, columns, spaces, hyphen_break});
}

// Words are runs between ASCII spaces; a word breaks after a '-' that is neither its first nor
// its last character and is not followed by another '-'.
void fragments_of(std::string_view part, std::size_t width, std::vector<Fragment>& out) {
    out.clear();
    const bool ascii = all_ascii(part);  // then every byte is one column
    const std::size_t size = part.size();
    std::size_t at = 0;
    do {
        const std::size_t word_begin = at;
        std::size_t piece_begin = word_begin;
        for (; at < size && part[at] != ' '; ++at) {
            // The '-' is inside the word (not first, not last) and not followed by another '-'.
            if (part[at] == '-' && at > word_begin && at + 1 < size && part[at + 1] != ' ' && part[at + 1] != '-') {
                add_piece(part, piece_begin, at + 1, 0, true, width, ascii, out);
                piece_begin = at + 1;
            }
        }
        const std::size_t word_end = at;
        while (at < size && part[at] == ' ') ++at;
        add_piece(part, piece_begin, word_end, at - word_end, false, width, ascii, out);
    } while (at < size);
}

struct Candidate {
    std::size_t index;
    std::size_t first_column;  // the first j for which it is the best candidate
};

// Working memory reused across calls: a frame wraps thousands of texts.
struct Scratch {
    std::vector<Fragment> frags;
    std::vector<std::size_t> prefix;
    std::vector<Cost> best;
    std::vector<std::size_t> from;
    std::vector<Candidate> candidates;  // a deque: [head, size)
    std::vector<std::size_t> breaks;
};

// Break points of least total cost for one part (no line feeds). Columns j < n use the
// convex gap cost, so the cost matrix is Monge and later candidates, once better, stay
// better: a deque of candidates with binary-searched takeover points gives O(n log n).
// Calls emit(begin, end) with the byte range of each line, in order.
template <class Emit>
void wrap_part(std::string_view part, std::size_t width, Emit&& emit) {
    // A part of no more bytes than columns fits on one line: a character never takes more
    // columns than bytes. Most texts are short; this spares them the fragments.
    if (part.size() <= width) {
        const std::size_t last = part.find_last_not_of(' ');
        emit(std::size_t{0}, last == std::string_view::npos ? std::size_t{0} : last + 1);
        return;
    }
    thread_local Scratch scratch;
    std::vector<Fragment>& frags = scratch.frags;
    fragments_of(part, width, frags);
    const std::size_t n = frags.size();
    std::vector<std::size_t>& prefix = scratch.prefix;  // columns of fragments and spaces before k
    prefix.assign(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k)
        prefix[k + 1] = prefix[k] + frags[k].width + frags[k].spaces;
    auto line_width = [&](std::size_t i, std::size_t j) {
        return prefix[j] - prefix[i] - frags[j - 1].spaces;
    };

    if (line_width(0, n) <= width) {  // one line costs at most 1025, two at least 2000
        emit(std::size_t{0}, frags[n - 1].end);
        return;
    }
    const auto w = static_cast<Cost>(width);
    // The last line's own costs: no gap cost, but one for being very short.
    auto last_line = [&](std::size_t i) {
        Cost lw = static_cast<Cost>(line_width(i, n));
        Cost c = kWrapLineCost;
        if (lw > w) c += (lw - w) * kWrapOverflowCost;
        if (4 * lw < w) c += kWrapShortLastLineCost;
        return c;
    };

    // Most texts that do not fit one line are best laid out on two. Every layout of three lines
    // or more costs at least three line costs, so when the best of one or two lines costs less,
    // it is the best of all, and the search below is not needed: O(n) instead of O(n log n).
    {
        Cost two_best = last_line(0);  // one line: the whole part, overflowing
        std::size_t two_from = 0;
        for (std::size_t i = 1; i < n; ++i) {
            Cost lw = static_cast<Cost>(line_width(0, i));
            Cost c = kWrapLineCost + (lw > w ? (lw - w) * kWrapOverflowCost : (w - lw) * (w - lw));
            if (frags[i - 1].hyphen_break) c += kWrapHyphenCost;
            c += last_line(i);
            if (c <= two_best) {  // of equal costs, the fuller first line, as below
                two_best = c;
                two_from = i;
            }
        }
        if (two_best < 3 * kWrapLineCost) {
            if (two_from > 0) emit(frags[0].begin, frags[two_from - 1].end);
            emit(frags[two_from].begin, frags[n - 1].end);
            return;
        }
    }

    std::vector<Cost>& best = scratch.best;
    std::vector<std::size_t>& from = scratch.from;
    best.assign(n + 1, 0);
    from.assign(n + 1, 0);
    auto cost = [&](std::size_t i, std::size_t j) {  // best[i] plus a line [i, j), j < n
        Cost lw = static_cast<Cost>(line_width(i, j));
        Cost c = best[i] + kWrapLineCost;
        c += lw > w ? (lw - w) * kWrapOverflowCost : (w - lw) * (w - lw);
        if (frags[j - 1].hyphen_break) c += kWrapHyphenCost;
        return c;
    };

    std::vector<Candidate>& candidates = scratch.candidates;
    candidates.clear();
    std::size_t head = 0;
    auto add_candidate = [&](std::size_t c) {
        if (c + 1 >= n) return;
        while (candidates.size() > head) {
            std::size_t start = std::max(candidates.back().first_column, c + 1);
            if (cost(c, start) <= cost(candidates.back().index, start)) {
                candidates.pop_back();
            } else {
                break;
            }
        }
        if (candidates.size() == head) {
            candidates.push_back({c, c + 1});
            return;
        }
        // Smallest j in (start, n) where c is at least as good as the last candidate.
        std::size_t low = std::max(candidates.back().first_column, c + 1) + 1;
        std::size_t high = n;
        std::size_t rival = candidates.back().index;
        while (low < high) {
            std::size_t mid = low + (high - low) / 2;
            if (cost(c, mid) <= cost(rival, mid)) {
                high = mid;
            } else {
                low = mid + 1;
            }
        }
        if (low < n) candidates.push_back({c, low});
    };

    add_candidate(0);
    for (std::size_t j = 1; j < n; ++j) {
        while (candidates.size() - head >= 2 && candidates[head + 1].first_column <= j) ++head;
        from[j] = candidates[head].index;
        best[j] = cost(from[j], j);
        add_candidate(j);
    }
    Cost last_best = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Cost c = best[i] + last_line(i);
        if (i == 0 || c <= last_best) {
            last_best = c;
            from[n] = i;
        }
    }

    std::vector<std::size_t>& breaks = scratch.breaks;
    breaks.clear();
    for (std::size_t j = n; j > 0; j = from[j]) breaks.push_back(j);
    std::size_t i = 0;
    for (auto it = breaks.rbegin(); it != breaks.rend(); ++it) {
        std::size_t j = *it;
        emit(frags[i].begin, frags[j - 1].end);
        i = j;
    }
}

}  // namespace

std::string expand_tabs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t line_start = 0;  // in `out`
    for (char c : text) {
        if (c == '\t') {
            const std::size_t column = text_width(std::string_view(out).substr(line_start));
            out.append(kTabStopColumns - column % kTabStopColumns, ' ');
            continue;
        }
        out += c;
        if (c == '\n') line_start = out.size();
    }
    return out;
}

std::vector<std::string> wrap_optimal_fit(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    for (;;) {
        std::size_t newline = text.find('\n');
        const std::string_view part = text.substr(0, newline);
        wrap_part(part, width, [&](std::size_t begin, std::size_t end) {
            lines.emplace_back(part.substr(begin, end - begin));
        });
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

std::size_t count_wrapped_lines(std::string_view text, std::size_t width) {
    std::size_t count = 0;
    for (;;) {
        std::size_t newline = text.find('\n');
        wrap_part(text.substr(0, newline), width, [&](std::size_t, std::size_t) { ++count; });
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return count;
}

std::vector<WrappedRange> wrap_greedy(std::string_view text, std::size_t width, bool trim) {
    std::vector<WrappedRange> out;
    std::size_t begin = 0;        // start of the current row
    std::size_t content_end = 0;  // end of its last non-blank character
    std::size_t columns = 0;      // columns used so far, blanks included
    bool have_break = false;      // a blank run after content on this row
    std::size_t break_end = 0;    // content end before the latest such run
    std::size_t break_next = 0;   // first byte after it
    std::size_t after_break = 0;  // columns from break_next on
    bool dropping = false;        // with trim: skipping the blanks where a row ended
    auto new_row = [&](std::size_t end, std::size_t next_begin) {
        out.push_back({begin, end});
        begin = content_end = next_begin;
        columns = 0;
        have_break = false;
    };
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == ' ') {
            if (dropping || (trim && !out.empty() && columns == 0)) {
                ++at;
                begin = content_end = at;
                continue;
            }
            if (columns > 0 && columns + 1 > width) {  // the row ends at this blank
                new_row(content_end, trim ? at + 1 : at);
                if (trim) {
                    dropping = true;
                    ++at;
                    continue;
                }
            }
            if (content_end == at && content_end > begin) {
                have_break = true;
                break_end = content_end;
            }
            if (have_break) {
                break_next = at + 1;
                after_break = 0;
            }
            ++columns;
            ++at;
            continue;
        }
        dropping = false;
        Char c = char_at(text, at);
        if (c.width > 0 && columns > 0 && columns + c.width > width) {
            if (have_break) {  // move the word begun after the last blanks to a new row
                std::size_t carried = after_break + (trim ? 0 : break_next - break_end);
                new_row(break_end, trim ? break_next : break_end);
                columns = carried;
                content_end = at;
            }
            if (columns > 0 && columns + c.width > width) new_row(at, at);  // cut a long word
        }
        columns += c.width;
        at += c.length;
        content_end = at;
        if (have_break) after_break += c.width;
    }
    out.push_back({begin, content_end});
    return out;
}

}  // namespace quorl::term
