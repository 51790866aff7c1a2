/*
 * Writes a double as plain decimal text: std::to_chars supplies sign, digits and exponent, which
 * are split apart and joined again around a point placed by hand.
 */
#include "util/shortest_decimal.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace quorl {

std::string shortest_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // to_chars in scientific form gives the shortest round-trip digits; place the point ourselves.
    std::array<char, 64> buffer;
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    std::string out;
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    auto e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    // The exponent text carries its sign, as in "e-05" or "e+20", and atoi reads both.
    int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // The sign is already in `out`, so -0.0 gives "-0".
    if (digits == "0") return out + "0";
    // The value is 0.d1d2d3... times 10^(exponent + 1).
    int point = exponent + 1;
    if (point <= 0) {
        // 0.00001 has digits "1" and point -4: four zeros go before the 1.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        // 1e20 has one digit and point 21, so twenty zeros follow.
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        // 12.5 has digits "125" and point 2: "12", ".", "5".
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace quorl
