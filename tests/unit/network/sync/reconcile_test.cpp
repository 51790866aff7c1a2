#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <vector>

#include "data/seed_index.h"
#include "network/sync/reconcile.h"
#include "network/wire/compact_codec.h"

namespace quorl::network {
namespace {

std::vector<data::Bytes32> reconcile_random_seeds(std::size_t n, std::mt19937_64& random) {
    std::vector<data::Bytes32> out(n);
    for (auto& seed : out) {
        for (auto& b : seed) b = static_cast<std::uint8_t>(random());
    }
    return out;
}

// What each side learned it lacks, and what the exchange cost.
struct ReconcileOutcome {
    std::set<data::Bytes32> a_lacks;
    std::set<data::Bytes32> b_lacks;
    std::size_t rounds = 0;
    std::size_t bytes = 0;
};

// Rounds opened by a, each frame through the codec, until a round leaves no range unanswered;
// what a side learns it lacks is added to it between rounds, as its fetches would.
ReconcileOutcome reconcile_exchange(data::SeedIndex& a, data::SeedIndex& b, std::size_t max_frame_bytes = 1 << 20) {
    ReconcileOutcome out;
    for (;;) {
        ++out.rounds;
        std::size_t left = 0;
        std::vector<data::Bytes32> a_new, b_new;
        struct InFlight {
            bool to_b;
            std::string body;
        };
        std::deque<InFlight> wire_frames{{true, wire::encode_compact(reconcile_start(a))}};
        std::size_t frames = 0;
        while (!wire_frames.empty()) {
            InFlight frame = std::move(wire_frames.front());
            wire_frames.pop_front();
            out.bytes += frame.body.size();
            EXPECT_LE(frame.body.size(), max_frame_bytes);
            auto decoded = wire::decode_compact(frame.body);
            EXPECT_TRUE(decoded.ok()) << decoded.error();
            if (!decoded.ok()) return out;
            const auto& message = std::get<wire::Reconcile>(decoded.value());
            auto answer = reconcile_answer(frame.to_b ? b : a, message, max_frame_bytes, 4);
            left += answer.ranges_left;
            for (const auto& seed : answer.missing) {
                (frame.to_b ? out.b_lacks : out.a_lacks).insert(seed);
                (frame.to_b ? b_new : a_new).push_back(seed);
            }
            for (auto& reply : answer.frames) wire_frames.push_back({!frame.to_b, wire::encode_compact(reply)});
            if (++frames > 10000) {
                ADD_FAILURE() << "a round does not end";
                return out;
            }
        }
        a.insert(a_new);
        b.insert(b_new);
        if (left == 0) return out;
        if (out.rounds > 20) {
            ADD_FAILURE() << "rounds do not converge";
            return out;
        }
    }
}

// Each side learns exactly the seeds the other holds and it lacks, whatever the two sets, and
// the bytes grow with the difference, not with the stores.
TEST(Reconcile, EachSideLearnsExactlyWhatItLacks) {
    struct Case {
        const char* name;
        std::size_t common;
        std::size_t only_a;
        std::size_t only_b;
        std::size_t max_bytes;  // the whole exchange, at most: grows with the difference
    };
    const std::vector<Case> cases = {
        {"both empty", 0, 0, 0, 200},
        {"equal sets", 20000, 0, 0, 200},
        {"disjoint", 0, 3000, 2000, 6 * 5000 * 32},
        {"differ by one, a has it", 20000, 1, 0, 8000},
        {"differ by one, b has it", 20000, 0, 1, 8000},
        {"differ by 1000 both ways", 20000, 500, 500, 1000 * 1000},
        {"a empty", 0, 0, 5000, 5000 * 32 * 2},
        {"b empty", 0, 5000, 0, 5000 * 32 * 2},
        {"one seed each", 0, 1, 1, 400},
    };
    std::mt19937_64 random(28);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        data::SeedIndex a, b;
        const auto common = reconcile_random_seeds(c.common, random);
        const auto only_a = reconcile_random_seeds(c.only_a, random);
        const auto only_b = reconcile_random_seeds(c.only_b, random);
        a.insert(common);
        b.insert(common);
        a.insert(only_a);
        b.insert(only_b);
        const ReconcileOutcome out = reconcile_exchange(a, b);
        EXPECT_EQ(out.a_lacks, std::set<data::Bytes32>(only_b.begin(), only_b.end()));
        EXPECT_EQ(out.b_lacks, std::set<data::Bytes32>(only_a.begin(), only_a.end()));
        EXPECT_EQ(out.rounds, 1u);  // a 1 MiB frame holds every answer here
        EXPECT_LE(out.bytes, c.max_bytes);
    }
}

// Seeds at the very ends of the space and the smallest frame limit: ranges cover the space
// exactly, every frame stays under the limit, and what does not fit one round is found by the
// next ones.
TEST(Reconcile, EdgesOfTheSpaceAndSmallFrames) {
    data::SeedIndex a, b;
    data::Bytes32 zero{}, top{};
    top.fill(0xFF);
    std::mt19937_64 random(5);
    const auto common = reconcile_random_seeds(3000, random);
    a.insert(common);
    b.insert(common);
    a.insert(zero);
    b.insert(top);
    const auto only_b = reconcile_random_seeds(700, random);
    b.insert(only_b);
    const ReconcileOutcome out = reconcile_exchange(a, b, 10000);
    std::set<data::Bytes32> expect_a(only_b.begin(), only_b.end());
    expect_a.insert(top);
    EXPECT_EQ(out.a_lacks, expect_a);
    EXPECT_EQ(out.b_lacks, std::set<data::Bytes32>{zero});
    EXPECT_GT(out.rounds, 1u);
}

// A frame holding more ranges than are answered at once leaves the rest for the next round, and
// an answer never takes more frames than allowed.
TEST(Reconcile, WorkPerFrameIsBounded) {
    data::SeedIndex index;
    std::mt19937_64 random(9);
    index.insert(reconcile_random_seeds(5000, random));
    wire::Reconcile many;
    for (std::size_t i = 0; i < kMaxReconcileRangesAnswered + 10; ++i) {
        wire::ReconcileRange r;
        r.range = data::full_seed_range();
        r.count = 1;  // never matches: every range wants an answer
        many.ranges.push_back(r);
    }
    auto answer = reconcile_answer(index, many, 10000, 2);
    EXPECT_LE(answer.frames.size(), 2u);
    for (const auto& frame : answer.frames) EXPECT_LE(wire::encode_compact(frame).size(), 10000u);
    EXPECT_GE(answer.ranges_left, 10u);
    EXPECT_EQ(answer.ranges_left + (many.ranges.size() - answer.ranges_left), many.ranges.size());
    // Seeds outside their range are not taken as missing.
    wire::ReconcileRange lying;
    lying.range = data::SeedRange{data::Bytes32{}, data::Bytes32{}};
    lying.mode = wire::RangeMode::Missing;
    lying.seeds = reconcile_random_seeds(3, random);
    EXPECT_TRUE(reconcile_answer(index, wire::Reconcile{{lying}}, 10000, 1).missing.empty());
}

}  // namespace
}  // namespace quorl::network
