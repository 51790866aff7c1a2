/*
 * Splits a nanosecond count by integer division into a whole part and a remainder for the chosen
 * unit; one helper then prints the remainder as decimals.
 */
#include "util/duration_text.h"

#include <fmt/format.h>

#include <cstdint>

namespace quorl {

namespace {

// integer part, fraction of `digits` decimal places with trailing zeros removed, unit.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits,
                          const char* unit) {
    if (fraction == 0) return fmt::format("{}{}", whole, unit);
    // Zero-padding to the unit's width keeps each digit's place: 1'000'001'000 ns has a fraction
    // of 1000, padded to 000001000 and trimmed to give 1.000001s.
    std::string decimals = fmt::format("{:0{}}", fraction, digits);
    while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
    return fmt::format("{}.{}{}", whole, decimals, unit);
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
    // A negative duration counts as zero and prints as 0ns.
    std::uint64_t ns = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
    return fmt::format("{}ns", ns);
}

}  // namespace quorl
