#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorl::term {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One decoded character: its code point (U+FFFD for an invalid sequence) and the bytes used.
// An invalid sequence consumes its longest valid-looking prefix, at least one byte.
struct Utf8Step {
    char32_t code_point;
    std::size_t length;
    bool valid = true;
};

// Decodes the character at the start of `bytes` (which must not be empty).
Utf8Step decode_utf8(std::string_view bytes);

// Bytes that may still complete into one valid character: a proper prefix of a multi-byte
// sequence (for a reader that got a split read).
bool is_incomplete_utf8(std::string_view bytes);

// Appends the UTF-8 form of `code_point` (U+FFFD for surrogates and values past U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace quorl::term
