/*
 * Checks the two line wrappers, the line counter and tab expansion. Optimal fit is tested twice:
 * on hand-made cases where a single cost decides, and on random texts against reference_wrap, a
 * slow search that tries every possible last line. Both sides must return the same lines, so the
 * reference fixes how ties are resolved as well as the costs. Greedy wrapping returns ranges into
 * the text, which greedy_lines turns into strings before they are compared.
 */
#include "term/wrap.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quorl::term {
namespace {

using Lines = std::vector<std::string>;

struct WrapCase {
    const char* name;
    std::string text;
    std::size_t width;
    Lines expected;
};

class OptimalFit : public ::testing::TestWithParam<WrapCase> {};

TEST_P(OptimalFit, BreaksAtTheCheapestPoints) {
    const WrapCase& c = GetParam();
    EXPECT_EQ(wrap_optimal_fit(c.text, c.width), c.expected) << c.name;
}

// Each case is chosen so that one cost rule decides it; the comment gives the competing costs.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptimalFit,
    ::testing::Values(
        WrapCase{"empty text", "", 10, {""}}, WrapCase{"empty text at width 0", "", 0, {""}},
        WrapCase{"only spaces", "   ", 10, {""}},
        WrapCase{"fits", "hello world", 20, {"hello world"}},
        WrapCase{"line feeds split first", "a\n\nb c", 10, {"a", "", "b c"}},
        WrapCase{"trailing line feed", "a\n", 10, {"a", ""}},
        WrapCase{"trailing spaces dropped", "hello   ", 10, {"hello"}},
        WrapCase{"spaces at a break dropped", "aaaa    bbbb", 5, {"aaaa", "bbbb"}},
        WrapCase{"inner spaces kept", "a  b", 10, {"a  b"}},
        WrapCase{"leading spaces kept", "  ab", 10, {"  ab"}},
        WrapCase{"other whitespace stays in words", "a\tb c", 3, {"a\tb", "c"}},
        WrapCase{"long word cut at the width", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
        WrapCase{"long word after a short one", "ab cdefghij", 4, {"ab", "cdef", "ghij"}},
        // greedy: aaa bb | cc | ddddd = 0 + 16 = 16; optimal: aaa | bb cc | ddddd = 9 + 1 = 10
        WrapCase{"squared slack beats greedy", "aaa bb cc ddddd", 6, {"aaa", "bb cc", "ddddd"}},
        // one line overflowing by 1: 1000 + 2500; two lines: 2000 + 60^2
        WrapCase{"one column of overflow is cheaper than a huge gap",
                 std::string(40, 'a') + " " + std::string(60, 'b'),
                 100,
                 {std::string(40, 'a') + " " + std::string(60, 'b')}},
        // overflow by 2: 1000 + 5000; two lines: 2000 + 59^2 = 5481
        WrapCase{"overflow costs per column",
                 std::string(40, 'a') + " " + std::string(60, 'b'),
                 99,
                 {std::string(40, 'a'), std::string(60, 'b')}},
        // full line + last line of 2 (< 20/4): 25; moving bbb down: 4^2 = 16
        WrapCase{"short last line costs 25",
                 "aaaaaaaaaaaaaaaa bbb cc",
                 20,
                 {"aaaaaaaaaaaaaaaa", "bbb cc"}},
        // last line of 4 (< 5): 25 against 16
        WrapCase{"last line just under a quarter",
                 "aaaaaaaaaaaaaaaa bbb cccc",
                 20,
                 {"aaaaaaaaaaaaaaaa", "bbb cccc"}},
        // last line of exactly 5 (not under a quarter): 0 against 16
        WrapCase{"last line of exactly a quarter",
                 "aaaaaaaaaaaaaaaa bbb ccccc",
                 20,
                 {"aaaaaaaaaaaaaaaa bbb", "ccccc"}},
        // hyphen break with no slack: 25; space break with slack 4: 16
        WrapCase{"hyphen break costs 25", "aaaaaa bb-ccc dd", 10, {"aaaaaa", "bb-ccc dd"}},
        // hyphen break with no slack: 25; space break with slack 6: 36
        WrapCase{"break after a hyphen", "aaaa bbbb-cc dd", 10, {"aaaa bbbb-", "cc dd"}},
        WrapCase{"no break after a leading or trailing hyphen",
                 "-abc def- gh",
                 4,
                 {"-abc", "def-", "gh"}},
        WrapCase{"break only after the last hyphen of a run", "ab--cd ef", 4, {"ab--", "cd", "ef"}},
        WrapCase{"wide characters count two columns", "日本語 abc", 6, {"日本語", "abc"}},
        WrapCase{"wide word cut at the width", "日本語 abc", 4, {"日本", "語", "abc"}},
        WrapCase{"a wide character wider than the width stands alone", "日本", 1, {"日", "本"}},
        WrapCase{"width 0 gives a word per line", "a b-c  d", 0, {"a", "b-c", "d"}},
        WrapCase{"width 0 with one word", "word", 0, {"word"}}),
    [](const ::testing::TestParamInfo<WrapCase>& param) {
        // GoogleTest accepts only letters, digits and underscores in a parameterised test's name,
        // and the names must be unique. Two cases whose names differ only in punctuation would
        // therefore collide here.
        std::string name;
        for (char c : std::string(param.param.name))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// Independent quadratic reference over ASCII text: every break considered for every line end.
struct RefFragment {
    std::string text;
    // Blanks that follow the fragment. They count and are printed only when another fragment
    // follows on the same line.
    std::size_t spaces;
    // True when ending a line after this fragment means breaking a word at its hyphen, which costs
    // extra.
    bool hyphen;
};

// Cuts a text into the smallest units a line may hold: words, split again after inner hyphens and
// at the width. With width 4, "ab--cd ef" gives "ab--" (hyphen), "cd" (one space) and "ef". Sizes
// are counted in bytes, which equal columns only for ASCII.
std::vector<RefFragment> reference_fragments(const std::string& part, std::size_t width) {
    std::vector<RefFragment> words;
    std::size_t at = 0;
    // The body runs once even for an empty text, giving one empty fragment and so one empty line.
    // Leading blanks likewise become the spaces of an empty first fragment.
    do {
        std::size_t b = at;
        while (at < part.size() && part[at] != ' ') ++at;
        std::string word = part.substr(b, at - b);
        std::size_t e = at;
        while (at < part.size() && part[at] == ' ') ++at;
        std::vector<std::pair<std::string, bool>> pieces;
        std::size_t start = 0;
        // Starting at 1 and stopping before the last character keeps "-abc" and "def-" whole.
        // Within a run of hyphens only the last one qualifies, because the next character must not
        // be a hyphen.
        for (std::size_t k = 1; k + 1 < word.size(); ++k) {
            if (word[k] == '-' && word[k + 1] != '-') {
                pieces.emplace_back(word.substr(start, k + 1 - start), true);
                start = k + 1;
            }
        }
        pieces.emplace_back(word.substr(start), false);
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            std::string piece = pieces[p].first;
            bool last_piece = p + 1 == pieces.size();
            // Without the width > 0 test a width of 0 would loop forever, since cutting off
            // nothing never shortens the piece. The cut parts carry no spaces and no hyphen cost:
            // "abcdefghij" at 4 gives "abcd" and "efgh", and "ij" is added below.
            while (width > 0 && piece.size() > width) {
                words.push_back({piece.substr(0, width), 0, false});
                piece = piece.substr(width);
            }
            // The blanks after a word belong to its last piece alone, so pieces split at a hyphen
            // join again without a gap.
            words.push_back({piece, last_piece ? at - e : 0, pieces[p].second});
        }
    } while (at < part.size());
    return words;
}

// Finds the cheapest lines by dynamic programming over the fragments. best[j] is the lowest cost
// of setting the first j fragments, and from[j] is where the last of those lines starts. Line
// feeds are not split here, so callers must pass a single paragraph.
Lines reference_wrap(const std::string& part, std::size_t width) {
    auto f = reference_fragments(part, width);
    const std::size_t n = f.size();
    auto line_width = [&](std::size_t i, std::size_t j) {
        std::size_t w = 0;
        // The spaces after the line's last fragment are left out, so blanks at a break cost
        // nothing.
        for (std::size_t k = i; k < j; ++k) w += f[k].text.size() + (k + 1 < j ? f[k].spaces : 0);
        return static_cast<long long>(w);
    };
    // Signed, because the widths are subtracted from each other below.
    const auto W = static_cast<long long>(width);
    std::vector<long long> best(n + 1, 0);
    std::vector<std::size_t> from(n + 1, 0);
    for (std::size_t j = 1; j <= n; ++j) {
        for (std::size_t i = 0; i < j; ++i) {
            long long lw = line_width(i, j);
            // Every line costs 1000, which makes an extra line worthwhile only when it saves more
            // than that in overflow or slack.
            long long c = best[i] + 1000;
            // Overflow is charged on the last line too, but slack only on earlier ones. At width 0
            // this keeps "b-c" whole: one line costs 1000 + 3 * 2500 = 8500, while splitting at
            // the hyphen costs 2000 + 3 * 2500 + 25 = 9525.
            if (lw > W)
                c += (lw - W) * 2500;
            else if (j < n)
                c += (W - lw) * (W - lw);
            // Multiplying avoids a rounded division: at width 20 a last line of 4 gives 16 < 20
            // and pays, while one of 5 gives 20 and does not.
            if (j == n && 4 * lw < W) c += 25;
            if (f[j - 1].hyphen) c += 25;
            // The first start is taken unconditionally because the initial 0 in best[j] is not a
            // real cost. With <=, the latest start wins a tie, and the wrapper under test must
            // choose the same way for its lines to match.
            if (i == 0 || c <= best[j]) {
                best[j] = c;
                from[j] = i;
            }
        }
    }
    Lines out;
    std::vector<std::size_t> ends;
    // Walks back from the end, so the line ends are collected last first and read in reverse
    // below. from[j] is smaller than j, so the walk reaches 0.
    for (std::size_t j = n; j > 0; j = from[j]) ends.push_back(j);
    std::size_t i = 0;
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
        std::string line;
        for (std::size_t k = i; k < *it; ++k) {
            line += f[k].text;
            if (k + 1 < *it) line += std::string(f[k].spaces, ' ');
        }
        out.push_back(line);
        i = *it;
    }
    return out;
}

TEST(OptimalFitReference, AgreesWithTheQuadraticSearchOnRandomTexts) {
    std::mt19937 rng(2024);
    // Repeated characters act as weights: 10 of the 14 are letters, 3 are spaces and 1 is a
    // hyphen. Runs of blanks and of hyphens therefore turn up by chance.
    const std::string alphabet = "aaaaabbbcc   -";
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (int n = static_cast<int>(rng() % 60); n > 0; --n)
            text += alphabet[rng() % alphabet.size()];
        // Widths run from 0 to 15, so width 0 and words longer than the line are both covered.
        std::size_t width = rng() % 16;
        ASSERT_EQ(wrap_optimal_fit(text, width), reference_wrap(text, width))
            << "text \"" << text << "\" width " << width;
    }
}

// Each text has 400 words of 1 to 9 letters and is 800 to 4000 characters long, so it runs over
// many lines. A poor choice anywhere along the way would change the result.
TEST(OptimalFitReference, LongTextsStayOptimal) {
    std::mt19937 rng(99);
    for (int round = 0; round < 20; ++round) {
        std::string text;
        for (int n = 0; n < 400; ++n) {
            text += std::string(1 + rng() % 9, static_cast<char>('a' + rng() % 3));
            text += rng() % 7 == 0 ? "-" : " ";
        }
        std::size_t width = 20 + rng() % 60;
        ASSERT_EQ(wrap_optimal_fit(text, width), reference_wrap(text, width)) << "width " << width;
    }
}

// Texts of one to three lines at wide widths, where two lines are usually best and sometimes a
// long word, an overflowing line or a third line wins; the count agrees with the lines.
TEST(OptimalFitReference, TextsOfAFewLinesAndTheirCountsAgreeWithTheQuadraticSearch) {
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const std::size_t width = 30 + rng() % 70;
        // The target lies between half a width and just under two and a half widths: for width 40,
        // from 20 to 99 characters.
        const std::size_t target = width / 2 + rng() % (2 * width);
        while (text.size() < target) {
            // About one word in five may be as long as the whole line, which forces gaps or
            // overflow that short words rarely cause.
            const std::size_t word = rng() % 5 == 0 ? 1 + rng() % width : 1 + rng() % 9;
            text += std::string(word, static_cast<char>('a' + rng() % 3));
            text += rng() % 9 == 0 ? "-" : std::string(1 + rng() % 2, ' ');
        }
        const Lines expected = reference_wrap(text, width);
        ASSERT_EQ(wrap_optimal_fit(text, width), expected) << "text \"" << text << "\" width " << width;
        ASSERT_EQ(count_wrapped_lines(text, width), expected.size()) << "text \"" << text << "\" width " << width;
    }
    // The reference does not split at line feeds, so for these texts the count is compared with
    // the wrapper's own lines.
    for (const char* text : {"", "a", "two\nparts of text", "x\n\ny"}) {
        for (std::size_t width : {0u, 1u, 3u, 10u}) {
            EXPECT_EQ(count_wrapped_lines(text, width), wrap_optimal_fit(text, width).size()) << text << " " << width;
        }
    }
}

struct GreedyCase {
    const char* name;
    std::string text;
    std::size_t width;
    // Whether a continuation line loses its leading blanks. The first line keeps its indentation
    // either way.
    bool trim;
    Lines expected;
};

// The ranges are half-open byte offsets into the text, so blanks dropped at a break simply lie
// between two ranges.
Lines greedy_lines(const std::string& text, std::size_t width, bool trim) {
    Lines out;
    for (WrappedRange r : wrap_greedy(text, width, trim))
        out.push_back(text.substr(r.begin, r.end - r.begin));
    return out;
}

TEST(Greedy, BreaksAtSpacesAndKeepsOrDropsLeadingBlanks) {
    // The help line fills its 20 columns exactly, 2 + 9 + 1 + 1 + 1 + 6, so a limit that is off by
    // one would move "Scroll" to the next line.
    const std::vector<GreedyCase> cases = {
        {"fits", "hello world", 20, false, {"hello world"}},
        {"empty", "", 5, false, {""}},
        {"break at a space, trim", "hello world", 8, true, {"hello", "world"}},
        {"break at a space, no trim", "hello world", 8, false, {"hello", " world"}},
        {"first line keeps leading blanks", "  ab cd", 5, true, {"  ab", "cd"}},
        {"continuation keeps blanks without trim", "ab cd", 3, false, {"ab", " cd"}},
        {"continuation drops blanks with trim", "ab cd", 3, true, {"ab", "cd"}},
        {"blank run at the edge, trim", "abc   de", 3, true, {"abc", "de"}},
        {"long word cut", "abcdefgh", 3, false, {"abc", "def", "gh"}},
        {"long word after a short one", "a bcdefgh", 3, true, {"a", "bcd", "efg", "h"}},
        {"wide characters", "日本語", 4, false, {"日本", "語"}},
        {"width 0", "ab", 0, false, {"a", "b"}},
        {"help line",
         "  PgUp/PgDn - Scroll by 10 lines",
         20,
         true,
         {"  PgUp/PgDn - Scroll", "by 10 lines"}},
    };
    for (const GreedyCase& c : cases)
        EXPECT_EQ(greedy_lines(c.text, c.width, c.trim), c.expected) << c.name;
}

TEST(ExpandTabs, TabsReachTheNextStopCountedFromTheLineStart) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Stops are 8 columns apart. "abc" needs 5 blanks, text already at a stop gets a full 8, and a
    // line feed starts the count again.
    const std::vector<Case> cases = {
        {"no tabs", "no tabs"},
        {"\tx", std::string(8, ' ') + "x"},
        {"abc\tx", "abc" + std::string(5, ' ') + "x"},
        {"abcdefgh\tx", "abcdefgh" + std::string(8, ' ') + "x"},
        {"ab\ncd\tx", "ab\ncd" + std::string(6, ' ') + "x"},
        {"日本\tx", "日本" + std::string(4, ' ') + "x"},  // columns, not characters
        {"\t\t", std::string(16, ' ')},
    };
    for (const Case& c : cases) EXPECT_EQ(expand_tabs(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace quorl::term
