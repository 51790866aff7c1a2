/*
 * Checks which strings parse_decimal turns into a number and which give an empty optional, up to
 * the limits of three integer types.
 */
#include "util/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quorl {
namespace {

TEST(ParseDecimal, AcceptsPlainAndPlusSignedDigitsOnly) {
    struct Case {
        const char* text;
        std::optional<std::uint8_t> expected;
    };
    // An empty {} expects no value. "010" must come out as ten, so a leading zero does not switch
    // to octal.
    const Case cases[] = {
        {"0", 0},       {"24", 24},          {"+12", 12},      {"255", 255},       {"010", 10},
        {"256", {}},    {"300", {}},         {"-1", {}},       {"abc", {}},        {"", {}},
        {"+", {}},      {" 1", {}},          {"1 ", {}},       {"0x10", {}},       {"++1", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_decimal<std::uint8_t>(c.text), c.expected) << "'" << c.text << "'";
    }
}

TEST(ParseDecimal, SignedRange) {
    EXPECT_EQ(parse_decimal<std::int16_t>("-5"), std::int16_t{-5});
    EXPECT_EQ(parse_decimal<std::int16_t>("-32768"), std::int16_t{-32768});
    EXPECT_EQ(parse_decimal<std::int16_t>("32767"), std::int16_t{32767});
    EXPECT_EQ(parse_decimal<std::int16_t>("40000"), std::nullopt);
    EXPECT_EQ(parse_decimal<std::int16_t>("-"), std::nullopt);
    // This is 2^64 - 1; one more must give nothing, not wrap to 0.
    EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
}

}  // namespace
}  // namespace quorl
