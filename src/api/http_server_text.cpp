#include "api/http_server_text.h"

#include <fmt/format.h>

namespace quorl::api {

namespace {

// One step of UTF-8 decoding at `pos`: a valid character of `length` bytes, or an invalid
// maximal subpart of `length` bytes (`truncated` when the input ended inside a sequence).
struct Step {
    std::size_t length = 1;
    bool valid = false;
    bool truncated = false;
    char32_t code_point = 0;
};

Step decode_step(std::span<const std::uint8_t> bytes, std::size_t pos) {
    const std::uint8_t lead = bytes[pos];
    if (lead < 0x80) return {1, true, false, lead};

    std::size_t need = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false, false, 0};
    }

    std::size_t length = 1;
    for (std::size_t i = 0; i < need; ++i) {
        if (pos + length >= bytes.size()) return {length, false, true, 0};
        const std::uint8_t next = bytes[pos + length];
        const std::uint8_t lo = i == 0 ? low : 0x80;
        const std::uint8_t hi = i == 0 ? high : 0xBF;
        if (next < lo || next > hi) return {length, false, false, 0};
        value = (value << 6) | (next & 0x3F);
        ++length;
    }
    return {length, true, false, value};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string decode_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Step step = decode_step(bytes, pos);
        if (step.valid) {
            out.append(reinterpret_cast<const char*>(bytes.data() + pos), step.length);
        } else {
            out.append("\xEF\xBF\xBD");
        }
        pos += step.length;
    }
    return out;
}

std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Step step = decode_step(bytes, pos);
        if (!step.valid) {
            if (step.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.length, pos);
        }
        pos += step.length;
    }
    return std::nullopt;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    const auto bytes = as_bytes(text);
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < bytes.size()) {
        const Step step = decode_step(bytes, pos);
        const bool space = step.valid && is_unicode_space(step.code_point);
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
    const auto bytes = as_bytes(text);
    std::size_t pos = 0;
    std::size_t first = std::string_view::npos;
    std::size_t end = 0;  // just past the last non-space character
    while (pos < bytes.size()) {
        const Step step = decode_step(bytes, pos);
        const bool space = step.valid && is_unicode_space(step.code_point);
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
    const auto bytes = as_bytes(text);
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < bytes.size(); ++n) {
        pos += decode_step(bytes, pos).length;
    }
    return text.substr(0, pos);
}

}  // namespace quorl::api
