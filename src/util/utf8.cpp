/*
 * Decodes, checks, repairs and encodes UTF-8. decode_utf8 reads one character or one invalid run
 * and reports its length; to_valid_utf8 and utf8_error walk a whole text by adding up those
 * lengths, so they agree on where each invalid run begins and ends. is_incomplete_utf8 uses the
 * same lead-byte table to judge a split read, and append_utf8 goes the other way, from code point
 * to bytes.
 */
#include "util/utf8.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace quorl {

namespace {

// Expected continuation count and the allowed range of the second byte for a lead byte;
// count 0 marks a byte that cannot start a character.
struct Lead {
    int continuation;
    std::uint8_t low;
    std::uint8_t high;
};

// The narrowed second-byte ranges reject what the lead byte alone cannot show: below a0 after e0,
// or below 90 after f0, the form is overlong; above 9f after ed it is a surrogate; above 8f after
// f4 it passes U+10FFFF. Bytes c0, c1 and f5 upwards fall through to count 0.
constexpr Lead lead_of(std::uint8_t b) {
    if (b >= 0xc2 && b <= 0xdf) return {1, 0x80, 0xbf};
    if (b == 0xe0) return {2, 0xa0, 0xbf};
    if (b == 0xed) return {2, 0x80, 0x9f};
    if (b >= 0xe1 && b <= 0xef) return {2, 0x80, 0xbf};
    if (b == 0xf0) return {3, 0x90, 0xbf};
    if (b >= 0xf1 && b <= 0xf3) return {3, 0x80, 0xbf};
    if (b == 0xf4) return {3, 0x80, 0x8f};
    return {0, 0, 0};
}

}  // namespace

Utf8Step decode_utf8(std::string_view bytes) {
    auto b0 = static_cast<std::uint8_t>(bytes[0]);
    if (b0 < 0x80) return {b0, 1};
    Lead lead = lead_of(b0);
    if (lead.continuation == 0) return {kReplacementChar, 1, false};
    // The shifted mask keeps the lead's payload bits: 0x1f, 0x0f or 0x07 for one, two or three
    // continuations. For c3 a9 that leaves 3, and the loop makes it (3 << 6) | 0x29 = 0xe9.
    char32_t cp = b0 & (0x3f >> lead.continuation);
    for (int i = 1; i <= lead.continuation; ++i) {
        // The bytes up to here all fitted, so the whole rest is one truncated sequence.
        if (static_cast<std::size_t>(i) >= bytes.size())
            return {kReplacementChar, bytes.size(), false, true};
        auto b = static_cast<std::uint8_t>(bytes[i]);
        std::uint8_t low = i == 1 ? lead.low : 0x80;
        std::uint8_t high = i == 1 ? lead.high : 0xbf;
        // Length i leaves out the offending byte, since it may start a character itself: e2 82 41
        // uses two bytes, and the next call decodes 41 as "A".
        if (b < low || b > high) return {kReplacementChar, static_cast<std::size_t>(i), false};
        cp = (cp << 6) | (b & 0x3f);
    }
    return {cp, static_cast<std::size_t>(lead.continuation) + 1};
}

bool is_incomplete_utf8(std::string_view bytes) {
    if (bytes.empty()) return false;
    Lead lead = lead_of(static_cast<std::uint8_t>(bytes[0]));
    // With as many bytes as the lead asks for, nothing is missing any more: the sequence is
    // complete or invalid, but not pending.
    if (lead.continuation == 0 || bytes.size() > static_cast<std::size_t>(lead.continuation))
        return false;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        auto b = static_cast<std::uint8_t>(bytes[i]);
        std::uint8_t low = i == 1 ? lead.low : 0x80;
        std::uint8_t high = i == 1 ? lead.high : 0xbf;
        if (b < low || b > high) return false;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = kReplacementChar;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    // Only a first guess: a single stray byte becomes the three bytes of U+FFFD, so the result can
    // outgrow it.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        Utf8Step step = decode_utf8(bytes);
        if (!step.valid) {
            append_utf8(out, kReplacementChar);
        } else {
            out.append(bytes.substr(0, step.length));
        }
        // A step is at least one byte long even when invalid, so the loop ends.
        bytes.remove_prefix(step.length);
    }
    return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Utf8Step step = decode_utf8(bytes.substr(pos));
        if (!step.valid) {
            if (step.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.length, pos);
        }
        pos += step.length;
    }
    return std::nullopt;
}

bool is_ascii(std::string_view text) {
    std::size_t i = 0;
    // A byte is ASCII when its top bit is clear, so one mask tests eight at once, in either byte
    // order. memcpy avoids a misaligned read; the loop below takes the last zero to seven bytes.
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

}  // namespace quorl
