// The node's one packet intake, run once per source: each source gets its outcome, a stored
// packet is relayed once to every link but its origin, and nothing before the commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "data/proof_of_work.h"
#include "data/scrambled_message.h"
#include "network/wire_encode.h"
#include "support/running_intake.h"
#include "support/scoped_env.h"

namespace quorl::network {
namespace {

using quorl::testing::FakeLink;
using quorl::testing::RunningIntake;
using quorl::testing::ScopedEnv;

// A packet whose proof of work passes `passes` bits and fails `fails` bits.
data::ScrambledMessage packet_with_pow(std::uint8_t passes, std::uint8_t fails, std::uint8_t sequence = 0) {
    // Draws values until one passes the lower bound and fails the upper one; a search that finds
    // nothing is simply repeated. Tests that need no particular upper bound pass 255 for `fails`.
    for (;;) {
        auto value = data::find_proof_of_work(passes);
        if (!value || data::check_pow(*value, fails)) continue;
        data::ScrambledMessage packet;
        packet.sequence = sequence;
        packet.chain_link = *value;
        // The seed depends on both the chain link and the sequence, so both are set first.
        // Changing either later leaves a packet whose seed no longer matches.
        packet.packet_seed = data::derive_packet_seed(packet.chain_link, sequence);
        for (std::size_t i = 0; i < packet.data.size(); ++i) packet.data[i] = static_cast<std::uint8_t>(i + sequence);
        return packet;
    }
}

std::string relay_frame(const data::ScrambledMessage& packet) {
    return wire::encode_frame(wire::Scrambled{packet}).substr(4);  // the queued frame without its length
}

// Gives each test an empty in-memory database, a peer table with three fake links, and a running
// intake that asks 8 bits of peers. Members are destroyed in reverse order, so the intake goes
// before the links, the table and the database it works with.
class IntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        database_ = quorl::testing::run_async(data::Database::open_instance(":memory:"));
        // Ids start at 1, so an origin of 0 matches no link and a packet with that origin is
        // relayed to all three.
        for (std::uint64_t id = 1; id <= 3; ++id) {
            links_.push_back(std::make_unique<FakeLink>(*peers_, id, static_cast<std::uint16_t>(9000 + id)));
        }
        intake_ = std::make_unique<RunningIntake>(database_, peers_, /*peer_min_pow_bits=*/8);
    }

    // Which links (by id) got `packet` relayed since the last look, and how often in total.
    std::vector<std::uint64_t> relayed_to(const data::ScrambledMessage& packet) {
        // An id appears once per matching frame, so a double relay to link 2 would read {2, 2, 3}.
        // Taking the frames empties the queues, including frames of other packets, so look once
        // after each step.
        std::vector<std::uint64_t> ids;
        const std::string wanted = relay_frame(packet);
        for (auto& link : links_) {
            for (const auto& frame : link->take_frames()) {
                if (frame.substr(4) == wanted) ids.push_back(link->id());
            }
        }
        return ids;
    }

    std::shared_ptr<data::Database> database_;
    std::shared_ptr<PeerTable> peers_ = std::make_shared<PeerTable>();
    std::vector<std::unique_ptr<FakeLink>> links_;
    std::unique_ptr<RunningIntake> intake_;
};

TEST_F(IntakeTest, EachSourceGetsItsOutcomeAndNewPacketsAreRelayedOnceToTheOthers) {
    const auto medium = packet_with_pow(8, 16);   // passes the peers' 8, fails 16
    const auto medium2 = packet_with_pow(8, 16, 1);
    const auto weak = packet_with_pow(2, 8, 2);   // fails the peers' 8
    // Shares its seed and its sufficient work with a packet the first case stores, so BadFormat
    // here also shows that the format is judged before the packet could count as Known.
    auto bad_sequence = medium;
    bad_sequence.sequence = 4;
    auto bad_seed = packet_with_pow(2, 255, 3);
    // One flipped bit is enough to make the seed differ from the derived one. It is submitted with
    // a minimum of 0, so weak work cannot be the reason for its refusal.
    bad_seed.packet_seed[0] ^= 1;

    struct Case {
        std::string name;
        IntakeSource source;
        std::optional<std::string> env_min_bits;  // QUORL_MIN_POW_BITS while the packet is taken
        std::uint64_t origin;
        data::ScrambledMessage packet;
        IntakeOutcome outcome;
        // The minimum the result must report, also when the packet is Known or badly formed.
        std::uint8_t min_bits;
        std::vector<std::uint64_t> relayed_to;
    };
    // The order matters, since later cases build on what earlier ones stored. The second packet is
    // refused at 16 bits and at the default of 24, then stored at 4: a refusal must leave no
    // trace, or that third try would be Known. The 30 in the first case shows that the variable
    // does not touch the peers' minimum of 8.
    const std::vector<Case> cases = {
        {"peer, new", IntakeSource::Peer, "30", 1, medium, IntakeOutcome::Stored, 8, {2, 3}},
        {"peer, known", IntakeSource::Peer, std::nullopt, 2, medium, IntakeOutcome::Known, 8, {}},
        {"peer, weak", IntakeSource::Peer, "0", 1, weak, IntakeOutcome::WeakProofOfWork, 8, {}},
        {"peer, bad sequence", IntakeSource::Peer, "0", 1, bad_sequence, IntakeOutcome::BadFormat, 8, {}},
        {"submit, minimum read now", IntakeSource::Submit, "16", 0, medium2, IntakeOutcome::WeakProofOfWork, 16, {}},
        {"submit, unset minimum", IntakeSource::Submit, std::nullopt, 0, medium2, IntakeOutcome::WeakProofOfWork,
         24, {}},
        {"submit, new", IntakeSource::Submit, "+4", 0, medium2, IntakeOutcome::Stored, 4, {1, 2, 3}},
        {"submit, known", IntakeSource::Submit, "0", 0, medium2, IntakeOutcome::Known, 0, {}},
        {"submit, peer-known", IntakeSource::Submit, "0", 0, medium, IntakeOutcome::Known, 0, {}},
        {"submit, bad seed", IntakeSource::Submit, "0", 0, bad_seed, IntakeOutcome::BadFormat, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("QUORL_MIN_POW_BITS", c.env_min_bits);
        const IntakeResult result = intake_->submit(c.packet, c.source, c.origin);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.min_pow_bits, c.min_bits);
        // Looking after every case, also those that expect no relay, keeps one case's frames out
        // of the next.
        EXPECT_EQ(relayed_to(c.packet), c.relayed_to);
    }
    auto seeds = quorl::testing::run_async(database_->all_packet_seeds());
    std::vector<data::Bytes32> expected = {medium.packet_seed, medium2.packet_seed};
    // Both lists are sorted so that the order the database returns does not matter. Ten cases
    // leave two seeds: repeats add no row and refused packets are not stored.
    std::sort(seeds.begin(), seeds.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seeds, expected);
}

// received_at is the storing node's clock, whatever the packet carried and whoever sent it.
TEST_F(IntakeTest, StoredPacketsCarryTheNodesOwnTime) {
    struct Case {
        IntakeSource source;
        std::optional<std::int32_t> sent;
    };
    // 5 lies far in the past and 2000000000 is in 2033, so either one, if kept, falls outside the
    // time window measured around the submit.
    const std::vector<Case> cases = {
        {IntakeSource::Submit, 5}, {IntakeSource::Submit, 2000000000}, {IntakeSource::Peer, 5},
        {IntakeSource::Peer, 2000000000}, {IntakeSource::Submit, std::nullopt},
    };
    ScopedEnv env("QUORL_MIN_POW_BITS", "0");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // The fifth case uses sequence 0 again, but its newly found chain link gives it another
        // seed, so it is still Stored and not Known.
        auto packet = packet_with_pow(8, 255, static_cast<std::uint8_t>(i % 4));
        packet.received_at = cases[i].sent;
        // The clock is read in whole seconds on both sides of the submit, so the bounds below
        // include equality: all three times may be the same second.
        const auto before = static_cast<std::int64_t>(std::time(nullptr));
        ASSERT_EQ(intake_->submit(packet, cases[i].source).outcome, IntakeOutcome::Stored);
        const auto after = static_cast<std::int64_t>(std::time(nullptr));
        auto rows = quorl::testing::run_async(database_->packets_by_seeds({packet.packet_seed}));
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_TRUE(rows[0].received_at.has_value());
        EXPECT_GE(*rows[0].received_at, before);
        EXPECT_LE(*rows[0].received_at, after);
    }
}

// A repeat handed over right behind its first copy is Known and relayed once, and a failed
// commit acknowledges and relays nothing.
TEST_F(IntakeTest, ABatchCommitsTogetherAndAFailedCommitRelaysNothing) {
    const auto packet = packet_with_pow(8, 255);
    auto first = make_oneshot<IntakeResult>(boost::asio::system_executor());
    auto second = make_oneshot<IntakeResult>(boost::asio::system_executor());
    // Both copies are queued before either answer is awaited, so the repeat can reach the intake
    // while the first is not yet committed. Each carries its own reply channel, whose sending half
    // is moved into the message.
    intake_->sender().send(ScrambledReceived{packet, 1, IntakeTicket{}, IntakeSource::Peer, std::move(first.first)});
    intake_->sender().send(ScrambledReceived{packet, 2, IntakeTicket{}, IntakeSource::Peer, std::move(second.first)});
    auto a = quorl::testing::run_async(first.second.receive());
    auto b = quorl::testing::run_async(second.second.receive());
    // Both answers must have arrived before they are dereferenced below.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->outcome, IntakeOutcome::Stored);
    EXPECT_EQ(b->outcome, IntakeOutcome::Known);
    // Only the first copy's origin, link 1, is left out. Link 2 still gets the packet although it
    // sent the repeat, and a relay of the repeat would have added 1 and a second 3.
    EXPECT_EQ(relayed_to(packet), (std::vector<std::uint64_t>{2, 3}));

    // With its table gone, the next store has to fail inside SQLite. Waiting for the drop makes
    // sure it comes before the submit.
    quorl::testing::run_async(
        database_->run([](data::SqliteConnection& c) { c.execute("DROP TABLE scrambled_messages"); }));
    // A packet not seen before, with enough work for a peer, so neither Known nor WeakProofOfWork
    // can hide the failed store.
    const auto lost = packet_with_pow(8, 255, 1);
    const IntakeResult failed = intake_->submit(lost, IntakeSource::Peer, 1);
    EXPECT_EQ(failed.outcome, IntakeOutcome::StoreFailed);
    EXPECT_EQ(failed.error, "no such table: scrambled_messages");
    EXPECT_TRUE(relayed_to(lost).empty());
}

}  // namespace
}  // namespace quorl::network
