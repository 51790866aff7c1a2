/*
 * Walks the input one decoded character at a time, copying or replacing each, and stops once the
 * next one would pass the byte bound.
 */
#include "util/inert_text.h"

#include <algorithm>

#include "util/format_chars.h"
#include "util/utf8.h"

namespace quorl {

bool is_unsafe_char(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c < 0xa0) || is_format_char(c) || c == 0x2028 || c == 0x2029 ||
           c == kReplacementChar;
}

std::string inert_text(std::string_view text, std::size_t max_bytes) {
    // A smaller bound is raised to the mark's own size, so the mark fits even when nothing is
    // kept.
    max_bytes = std::max(max_bytes, kCutMark.size());
    std::string out;
    out.reserve(std::min(text.size(), max_bytes));
    // The longest prefix written so far that still leaves room for the cut mark.
    std::size_t keep = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const Utf8Step step = decode_utf8(text.substr(at));
        const bool replaced = !step.valid || is_unsafe_char(step.code_point);
        const std::size_t length = replaced ? 3 : step.length;  // U+FFFD takes 3 bytes
        // With a bound of 5, "abcde" comes out whole; for "abcdef" the sixth byte does not fit,
        // keep is 2, and the result is "ab" plus the 3-byte mark.
        if (out.size() + length > max_bytes) {
            out.resize(keep);
            out += kCutMark;
            return out;
        }
        if (replaced) {
            append_utf8(out, kReplacementChar);
        } else {
            out.append(text.substr(at, step.length));
        }
        if (out.size() + kCutMark.size() <= max_bytes) keep = out.size();
        at += step.length;
    }
    return out;
}

}  // namespace quorl
