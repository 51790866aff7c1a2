#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <type_traits>

namespace quorl {

// Strict decimal parse: an optional sign ("+" always, "-" only for signed types), then one or
// more ASCII digits and nothing else; the value must fit T. No octal, hex or spaces.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    static_assert(std::is_integral_v<T>);
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    } else if (text.starts_with('-') && !std::is_signed_v<T>) {
        return std::nullopt;
    }
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace quorl
