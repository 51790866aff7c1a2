// The intake's filter of held seeds: a peer's duplicate stops there, and only seeds whose packet
// is held ever go in, so the filter can never drop a new packet.
#include "network/relay/seen_seeds.h"

#include <gtest/gtest.h>

#include "data/scrambled_message.h"
#include "support/running_intake.h"

namespace quorl::network {
namespace {

data::ScrambledMessage valid_packet(std::uint8_t n) {
    data::ScrambledMessage p;
    p.chain_link.fill(n);
    p.packet_seed = data::derive_packet_seed(p.chain_link, 0);
    return p;
}

TEST(SeenSeeds, OnlyHeldSeedsGoInAndPeerDuplicatesStopThere) {
    auto database = quorl::testing::run_async(data::Database::open_instance(":memory:"));
    auto peers = std::make_shared<PeerTable>();
    auto seen = std::make_shared<SeenSeeds>();
    quorl::testing::RunningIntake intake(database, peers, 0, IntakeShared{seen, nullptr});

    const auto held = valid_packet(1);
    ASSERT_EQ(intake.submit(held, IntakeSource::Peer).outcome, IntakeOutcome::Stored);
    EXPECT_TRUE(seen->contains(held.packet_seed));
    ASSERT_EQ(intake.submit(held, IntakeSource::Peer).outcome, IntakeOutcome::Known);

    // Under a held seed, a packet whose seed does not derive: a peer's copy is known at once (no
    // check, no lookup), while /submit still checks it and answers as before.
    auto forged = held;
    forged.chain_link[0] ^= 1;
    EXPECT_EQ(intake.submit(forged, IntakeSource::Peer).outcome, IntakeOutcome::Known);
    EXPECT_EQ(intake.submit(forged, IntakeSource::Submit).outcome, IntakeOutcome::BadFormat);

    // A refused packet leaves nothing behind: the genuine one under that seed is still stored.
    const auto genuine = valid_packet(2);
    auto bad = genuine;
    bad.chain_link[0] ^= 1;  // claims genuine's seed
    EXPECT_EQ(intake.submit(bad, IntakeSource::Peer).outcome, IntakeOutcome::BadFormat);
    EXPECT_FALSE(seen->contains(genuine.packet_seed));
    EXPECT_EQ(intake.submit(genuine, IntakeSource::Peer).outcome, IntakeOutcome::Stored);

    // A seed stored before the filter knew it is found by the store and goes in then.
    const auto old = valid_packet(3);
    ASSERT_TRUE(quorl::testing::run_async(database->store_packet(old)));
    EXPECT_FALSE(seen->contains(old.packet_seed));
    EXPECT_EQ(intake.submit(old, IntakeSource::Peer).outcome, IntakeOutcome::Known);
    EXPECT_TRUE(seen->contains(old.packet_seed));
}

TEST(SeenSeeds, TheFilterIsBoundedAndForgetsTheOldestFirst) {
    SeenSeeds seen(2);
    const auto a = valid_packet(1).packet_seed, b = valid_packet(2).packet_seed, c = valid_packet(3).packet_seed;
    seen.insert(a);
    seen.insert(b);
    seen.insert(c);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen.contains(a));
    EXPECT_TRUE(seen.contains(b));
    EXPECT_TRUE(seen.contains(c));
}

}  // namespace
}  // namespace quorl::network
