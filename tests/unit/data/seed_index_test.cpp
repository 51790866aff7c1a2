/*
 * Checks an index of 32-byte seeds against a std::set that goes through the same inserts and
 * erases. Count, fingerprint and listing of a range must agree with the set, and splits must tile
 * the range without gap or overlap. Ranges include both ends, so neighbouring parts meet through
 * seed_before. A second test pins the wrapping sum behind the fingerprint.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "data/seed_index.h"

namespace quorl::data {
namespace {

Bytes32 index_test_seed(std::mt19937_64& random) {
    Bytes32 s;
    for (auto& b : s) b = static_cast<std::uint8_t>(random());
    return s;
}

// The sum of a range is the same however the seeds came and went, and matches a sum computed
// from the seeds themselves; splits cover a range exactly and share out its seeds.
TEST(SeedIndex, SummariesAndSplitsFollowInsertsAndErases) {
    std::mt19937_64 random(1);
    SeedIndex index;
    std::set<Bytes32> model;
    for (int i = 0; i < 20000; ++i) {
        const Bytes32 s = index_test_seed(random);
        EXPECT_EQ(index.insert(s), model.insert(s).second);
    }
    std::vector<Bytes32> present(model.begin(), model.end());
    // Removes every third seed: of 20000 distinct seeds, 6667 go and 13333 stay.
    for (std::size_t i = 0; i < present.size(); i += 3) {
        EXPECT_TRUE(index.erase(present[i]));
        model.erase(present[i]);
    }
    // Erasing a seed already gone and inserting one already stored must both report false and
    // leave the size alone.
    EXPECT_FALSE(index.erase(present[0]));
    EXPECT_FALSE(index.insert(*model.begin()));
    EXPECT_EQ(index.size(), model.size());

    struct Case {
        const char* name;
        SeedRange range;
    };
    Bytes32 mid{};
    mid[0] = 0x80;
    // This range spans about 1/65536 of the space, so it may well hold no seed; splitting must
    // still return parts that cover it.
    Bytes32 narrow_hi = mid;
    narrow_hi[1] = 0x01;
    const std::vector<Case> cases = {
        {"whole space", full_seed_range()},
        {"lower half", {Bytes32{}, seed_before(mid)}},
        {"inside one bucket", {mid, narrow_hi}},
        {"one stored seed", {*model.begin(), *model.begin()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeedSum sum;
        std::uint64_t count = 0;
        for (const auto& s : model) {
            if (!(s < c.range.lower) && !(c.range.upper < s)) {
                sum.add(s);
                ++count;
            }
        }
        const RangeSummary got = index.summary(c.range);
        EXPECT_EQ(got.count, count);
        EXPECT_EQ(got.fingerprint, seed_fingerprint(sum, count));
        EXPECT_EQ(index.seeds_in(c.range, 1000000).size(), count);

        const auto parts = index.split(c.range, 16);
        ASSERT_FALSE(parts.empty());
        EXPECT_EQ(parts.front().lower, c.range.lower);
        EXPECT_EQ(parts.back().upper, c.range.upper);
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_FALSE(parts[i].upper < parts[i].lower);
            if (i > 0) {
                EXPECT_EQ(seed_before(parts[i].lower), parts[i - 1].upper);
            }
            const std::uint64_t n = index.summary(parts[i]).count;
            // For the whole space this allows 13333 / 16 + 2 = 835 seeds in a part. Below 16 seeds
            // no balance is asked for.
            if (count >= 16) {
                EXPECT_LE(n, count / 16 + 2);
            }
            total += n;
        }
        EXPECT_EQ(total, count);
    }
}

// The fingerprint is the sum modulo 2^256: adding and taking away wrap around, and a sum of
// different seeds with the same count differs.
TEST(SeedIndex, SumsWrapModulo2To256) {
    Bytes32 top;
    top.fill(0xFF);
    Bytes32 one{};
    // Byte 31 is the lowest, so adding this to all 0xFF carries through every byte and leaves
    // zero.
    one[31] = 1;
    SeedSum sum;
    sum.add(top);
    sum.add(one);
    EXPECT_EQ(sum, SeedSum{});
    // Zero minus one wraps back to all 0xFF.
    sum.subtract(one);
    SeedSum expect;
    expect.add(top);
    EXPECT_EQ(sum, expect);
    // The count enters the fingerprint too, so equal sums with different counts stay distinct.
    EXPECT_NE(seed_fingerprint(SeedSum{}, 0), seed_fingerprint(SeedSum{}, 1));
    EXPECT_EQ(seed_before(Bytes32{}), top);
    EXPECT_EQ(seed_before(one), Bytes32{});
}

}  // namespace
}  // namespace quorl::data
