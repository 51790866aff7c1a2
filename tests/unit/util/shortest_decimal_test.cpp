/*
 * Pins the exact text shortest_decimal gives for chosen doubles, then parses its output with
 * std::stod to check that extreme values come back unchanged.
 */
#include "util/shortest_decimal.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quorl {
namespace {

TEST(ShortestDecimal, WritesTheShortestDigitsThatReadBackWithoutAnExponent) {
    struct Case {
        double value;
        std::string text;
    };
    // 0.1 + 0.2 is not the double nearest 0.3, so it takes 17 significant digits, while 0.1 takes
    // one.
    std::vector<Case> cases = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {0.25, "0.25"},
        {12.5, "12.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.234567891, "1.234567891"},
        {0.00001, "0.00001"},
        {0.000123, "0.000123"},
        {1e21, "1000000000000000000000"},
        {123456789.125, "123456789.125"},
        {-2.5, "-2.5"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortest_decimal(c.value), c.text) << c.text;
    // Whatever the value, the text reads back as the same double.
    for (double v : {3.0 / 7.0, 1e-300, 1.7976931348623157e308, 0.123456789012345678}) {
        // Exact equality is meant here; NaN could not join this list, because it never equals
        // itself.
        EXPECT_EQ(std::stod(shortest_decimal(v)), v);
    }
}

}  // namespace
}  // namespace quorl
