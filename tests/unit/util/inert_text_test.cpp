/*
 * Checks that inert_text swaps control, bidirectional, invisible and malformed input for U+FFFD
 * and, given a bound, cuts the result and ends it with kCutMark. The bound counts output bytes,
 * since one bad byte grows into three.
 */
#include "util/inert_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quorl {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(InertTextTest, ReplacesEverythingThatActsOnATerminal) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Some literals are split because \x takes every hex digit that follows: "\x9B2J" would read
    // the 2 as part of the escape. The bytes \xff\xfe give two replacements, but the two bytes of
    // a cut sequence give one.
    const Case cases[] = {
        {"plain", "Asking node for peers", "Asking node for peers"},
        {"title and clear", "\x1b]0;owned\x07\x1b[2J", R + "]0;owned" + R + R + "[2J"},
        {"line breaks and tab", "a\nb\r\tc", "a" + R + "b" + R + R + "c"},
        {"delete", "a\x7f", "a" + R},
        {"c1 csi", "a\xC2\x9B" "2J", "a" + R + "2J"},
        {"bidi override", "abc\xE2\x80\xAE" "cba", "abc" + R + "cba"},
        {"bidi isolate", "\xE2\x81\xA6x", R + "x"},
        {"zero width joiner", "a\xE2\x80\x8D" "b", "a" + R + "b"},
        {"line separator", "a\xE2\x80\xA8" "b", "a" + R + "b"},
        {"invalid utf-8", "a\xff\xfe" "b", "a" + R + R + "b"},
        {"cut sequence", "a\xE2\x82", "a" + R},
        {"kept: accents, wide, emoji", "caf\xC3\xA9 \xE4\xBD\xA0 \xF0\x9F\x91\x8D", "caf\xC3\xA9 \xE4\xBD\xA0 \xF0\x9F\x91\x8D"},
    };
    for (const auto& c : cases) EXPECT_EQ(inert_text(c.input), c.expected) << c.name;
}

TEST(InertTextTest, CutsOnACharacterBoundaryWithinTheBound) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t bound;
        std::string expected;
    };
    const std::string mark(kCutMark);
    // With a three-byte mark, bound 8 leaves five bytes: a, b and one two-byte é make four, and a
    // second é would make six. Four control bytes would become twelve, so bound 9 keeps two
    // replacements and the mark.
    const Case cases[] = {
        {"fits exactly", "abcdefghij", 10, "abcdefghij"},
        {"one over", "abcdefghijk", 10, "abcdefg" + mark},
        {"multi-byte not split", "ab\xC3\xA9\xC3\xA9\xC3\xA9xyz", 8, "ab\xC3\xA9" + mark},
        {"replacements count their bytes", "\x01\x01\x01\x01", 9, R + R + mark},
        {"tiny bound still holds the mark", "abcdef", 1, mark},
        {"empty", "", 5, ""},
    };
    for (const auto& c : cases) {
        const std::string out = inert_text(c.input, c.bound);
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_LE(out.size(), std::max(c.bound, kCutMark.size())) << c.name;
    }
    // A huge input costs no more than the bound.
    const std::string big(30 * 1024 * 1024, '\x1b');
    // Nine replacements of three bytes plus the mark make exactly 30.
    EXPECT_EQ(inert_text(big, 30).size(), 30u);
}

}  // namespace
}  // namespace quorl
