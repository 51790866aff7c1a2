#pragma once

#include <chrono>
#include <string>

namespace quorl {

// A duration in the short human form used in log lines: the largest unit among s, ms, µs and
// ns that keeps the integer part non-zero, with the remainder as trailing decimals and no
// trailing zeros ("12.5ms", "1.000001s", "250µs", "0ns").
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace quorl
