#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quorl::api {

// Unicode White_Space, for splitting the request line and trimming header values.
bool is_unicode_space(char32_t code_point);

// Splits valid UTF-8 text at runs of Unicode white space; no empty words.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Removes leading and trailing Unicode white space from valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// The first `count` characters (code points) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace quorl::api
