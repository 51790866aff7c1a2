#pragma once

#include <string>

namespace quorl {

// The shortest decimal digits that read back as the same double, written without an exponent:
// 0.25, 1, 12.5, 0.00001, 100000000000000000000. Negative values get a leading "-"; infinities
// are "inf" and "-inf", NaN is "NaN".
std::string shortest_decimal(double value);

}  // namespace quorl
