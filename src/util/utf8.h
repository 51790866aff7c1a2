#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>

namespace quorl {

// The one UTF-8 decoder of the program. Invalid are: bytes that cannot start a character,
// overlong forms, surrogates (U+D800..U+DFFF), values above U+10FFFF and sequences cut short.

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One decoded character: its code point (U+FFFD for an invalid sequence) and the bytes used.
// An invalid sequence consumes its longest valid-looking prefix (the maximal subpart), at
// least one byte; `truncated` when the input ended inside it.
struct Utf8Step {
    char32_t code_point;
    std::size_t length;
    bool valid = true;
    bool truncated = false;
};

// Raw bytes (a request, a response) seen as the text they should hold.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Decodes the character at the start of `bytes` (which must not be empty).
Utf8Step decode_utf8(std::string_view bytes);

// Whether every byte is ASCII (below 0x80), checked a word at a time.
bool is_ascii(std::string_view text);

// Whether `c` continues a multi-byte character (10xxxxxx) rather than starting one.
constexpr bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes that may still complete into one valid character: a proper prefix of a multi-byte
// sequence (for a reader that got a split read).
bool is_incomplete_utf8(std::string_view bytes);

// Appends the UTF-8 form of `code_point` (U+FFFD for surrogates and values past U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// `bytes` with every maximal invalid subpart replaced by U+FFFD; valid text is unchanged.
std::string to_valid_utf8(std::string_view bytes);

// Nothing when `bytes` are valid UTF-8, else the error text, for example
// "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from index 7".
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace quorl
