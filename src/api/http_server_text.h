#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::api {

// UTF-8 decoding of request bytes, lossy for the head and logs and strict for bodies.

// Replaces each maximal invalid subsequence with U+FFFD; valid text is copied unchanged.
std::string decode_lossy(std::span<const std::uint8_t> bytes);

// Nothing when the bytes are valid UTF-8, else the decoder's error text, for example
// "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from index 7".
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes);

// Unicode White_Space, for splitting the request line and trimming header values.
bool is_unicode_space(char32_t code_point);

// Splits valid UTF-8 text at runs of Unicode white space; no empty words.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Removes leading and trailing Unicode white space from valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// The first `count` characters (code points) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace quorl::api
