/*
 * Walks UTF-8 text one decoded character at a time, so that no cut falls inside a multi-byte
 * character. Splitting, trimming and taking a prefix all advance by the length of the decoded
 * step, and rely on it being at least one byte. The results are views into the caller's text,
 * which must outlive them.
 */
#include "api/http_server_text.h"

#include "util/utf8.h"

namespace quorl::api {

namespace {

// The character at `pos` of `text`, which must lie inside it.
Utf8Step step_at(std::string_view text, std::size_t pos) { return decode_utf8(text.substr(pos)); }

}  // namespace

// The no-break space U+00A0 counts as space, while the zero-width space U+200B lies just past the
// 0x2000 range and does not.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        const Utf8Step step = step_at(text, pos);
        // Bytes that do not decode count as part of a word, never as a separator.
        const bool space = step.valid && is_unicode_space(step.code_point);
        // In "a  b" the first space closes "a"; the second finds no open word, so no empty one is
        // added.
        if (space && word_start != std::string_view::npos) {
            words.push_back(text.substr(word_start, pos - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = pos;
        }
        pos += step.length;
    }
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t pos = 0;
    std::size_t first = std::string_view::npos;
    std::size_t end = 0;  // just past the last non-space character
    while (pos < text.size()) {
        const Utf8Step step = step_at(text, pos);
        const bool space = step.valid && is_unicode_space(step.code_point);
        // `end` moves with every non-space character, so inner spaces survive: " 5 6 " gives first
        // 1 and end 4, hence "5 6".
        if (!space) {
            if (first == std::string_view::npos) first = pos;
            end = pos + step.length;
        }
        pos += step.length;
    }
    if (first == std::string_view::npos) return text.substr(0, 0);
    return text.substr(first, end - first);
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
        pos += step_at(text, pos).length;
    }
    return text.substr(0, pos);
}

}  // namespace quorl::api
