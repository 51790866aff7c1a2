#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/utf8.h"

namespace quorl {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// Lossy conversion replaces each maximal invalid subpart with one U+FFFD and leaves valid
// text alone; the strict check names the first fault with its byte index.
TEST(Utf8, InvalidSequencesBecomeReplacementsAndValidTextStays) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string lossy;
        std::optional<std::string> error;
    };
    // After E0 the next byte must be A0 to BF, so E0 80 AF has no valid prefix longer than one
    // byte and gives three replacements. E2 82 is a valid start, so the pair gives one. The
    // literal before "A" is split because the hex escape would otherwise take the A as another
    // digit.
    const std::vector<Case> cases = {
        {"empty", "", "", std::nullopt},
        {"ascii", "plain text", "plain text", std::nullopt},
        {"two to four bytes", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E",
         std::nullopt},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", std::nullopt},
        {"overlong two bytes", "\xC0\xAF", kFffd + kFffd, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"overlong three bytes", "a\xE0\x80\xAF", "a" + kFffd + kFffd + kFffd,
         "invalid utf-8 sequence of 1 bytes from index 1"},
        {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd,
         "invalid utf-8 sequence of 1 bytes from index 0"},
        {"no such lead byte", "\xF5\x80", kFffd + kFffd, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"lone continuation", "x\x80y", "x" + kFffd + "y", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"cut short inside", "\xE2\x82" "A", kFffd + "A", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"cut short at the end", "ab\xF0\x9D\x84", "ab" + kFffd, "incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_valid_utf8(c.bytes), c.lossy);
        EXPECT_EQ(utf8_error(c.bytes), c.error);
        // Whatever came in, the lossy result must itself pass the strict check.
        EXPECT_EQ(utf8_error(to_valid_utf8(c.bytes)), std::nullopt);
    }
}

TEST(Utf8, EncodingReplacesWhatNoTextMayHold) {
    struct Case {
        char32_t code_point;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {U'A', "A"},           {0x7FF, "\xDF\xBF"},      {0x20AC, "\xE2\x82\xAC"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"}, {0xD800, kFffd}, {0xDFFF, kFffd}, {0x110000, kFffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.code_point));
        std::string out;
        append_utf8(out, c.code_point);
        EXPECT_EQ(out, c.bytes);
        // Replaced inputs are left out of the round trip: 0xD800 is written as U+FFFD, so decoding
        // cannot return 0xD800.
        if (c.bytes != kFffd) {
            EXPECT_EQ(decode_utf8(out).code_point, c.code_point);
        }
    }
}

}  // namespace
}  // namespace quorl
