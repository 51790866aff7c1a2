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
#include "network/wire/wire_encode.h"
#include "support/log_capture.h"
#include "support/running_intake.h"
#include "util/error.h"
#include "util/log.h"
#include "support/scoped_env.h"

namespace quorl::network {
namespace {

using quorl::testing::FakeLink;
using quorl::testing::RunningIntake;
using quorl::testing::ScopedEnv;

// A packet whose proof of work passes `passes` bits and fails `fails` bits.
data::ScrambledMessage packet_with_pow(std::uint8_t passes, std::uint8_t fails, std::uint8_t sequence = 0) {
    for (;;) {
        auto value = data::find_proof_of_work(passes);
        if (!value || data::check_pow(*value, fails)) continue;
        data::ScrambledMessage packet;
        packet.sequence = sequence;
        packet.chain_link = *value;
        packet.packet_seed = data::derive_packet_seed(packet.chain_link, sequence);
        for (std::size_t i = 0; i < packet.data.size(); ++i) packet.data[i] = static_cast<std::uint8_t>(i + sequence);
        return packet;
    }
}

std::string relay_frame(const data::ScrambledMessage& packet) {
    return wire::encode_frame(wire::Scrambled{packet}).substr(4);  // the queued frame without its length
}

class IntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        database_ = quorl::testing::run_async(data::Database::open_instance(":memory:"));
        for (std::uint64_t id = 1; id <= 3; ++id) {
            links_.push_back(std::make_unique<FakeLink>(*peers_, id, static_cast<std::uint16_t>(9000 + id)));
        }
        intake_ = std::make_unique<RunningIntake>(database_, peers_, /*peer_min_pow_bits=*/8);
    }

    // Which links (by id) got `packet` relayed since the last look, and how often in total.
    std::vector<std::uint64_t> relayed_to(const data::ScrambledMessage& packet) {
        return relayed_each(std::vector<data::ScrambledMessage>{packet})[0];
    }

    // The same for several packets at once: a look takes every frame queued so far.
    std::vector<std::vector<std::uint64_t>> relayed_each(const std::vector<data::ScrambledMessage>& packets) {
        std::vector<std::vector<std::uint64_t>> ids(packets.size());
        for (auto& link : links_) {
            for (const auto& frame : link->take_frames()) {
                for (std::size_t i = 0; i < packets.size(); ++i) {
                    if (frame.substr(4) == relay_frame(packets[i])) ids[i].push_back(link->id());
                }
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
    auto bad_sequence = medium;
    bad_sequence.sequence = 4;
    auto bad_seed = packet_with_pow(2, 255, 3);
    bad_seed.packet_seed[0] ^= 1;

    struct Case {
        std::string name;
        IntakeSource source;
        std::optional<std::string> env_min_bits;  // QUORL_MIN_POW_BITS while the packet is taken
        std::uint64_t origin;
        data::ScrambledMessage packet;
        IntakeOutcome outcome;
        std::uint8_t min_bits;
        std::vector<std::uint64_t> relayed_to;
    };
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
        EXPECT_EQ(relayed_to(c.packet), c.relayed_to);
    }
    auto seeds = quorl::testing::run_async(database_->all_packet_seeds());
    std::vector<data::Bytes32> expected = {medium.packet_seed, medium2.packet_seed};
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
    const std::vector<Case> cases = {
        {IntakeSource::Submit, 5}, {IntakeSource::Submit, 2000000000}, {IntakeSource::Peer, 5},
        {IntakeSource::Peer, 2000000000}, {IntakeSource::Submit, std::nullopt},
    };
    ScopedEnv env("QUORL_MIN_POW_BITS", "0");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto packet = packet_with_pow(8, 255, static_cast<std::uint8_t>(i % 4));
        packet.received_at = cases[i].sent;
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
TEST_F(IntakeTest, ABatchCommitsTogetherAndAFailedCommitStillRelays) {
    const auto packet = packet_with_pow(8, 255);
    auto first = make_oneshot<IntakeResult>(boost::asio::system_executor());
    auto second = make_oneshot<IntakeResult>(boost::asio::system_executor());
    intake_->sender().send(ScrambledReceived{packet, 1, IntakeTicket{}, IntakeSource::Peer, std::move(first.first)});
    intake_->sender().send(ScrambledReceived{packet, 2, IntakeTicket{}, IntakeSource::Peer, std::move(second.first)});
    auto a = quorl::testing::run_async(first.second.receive());
    auto b = quorl::testing::run_async(second.second.receive());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->outcome, IntakeOutcome::Stored);
    EXPECT_EQ(b->outcome, IntakeOutcome::Known);
    EXPECT_EQ(relayed_to(packet), (std::vector<std::uint64_t>{2, 3}));

    quorl::testing::run_async(
        database_->run([](data::SqliteConnection& c) { c.execute("DROP TABLE scrambled_messages"); }));
    const auto lost = packet_with_pow(8, 255, 1);
    const IntakeResult failed = intake_->submit(lost, IntakeSource::Peer, 1);
    EXPECT_EQ(failed.outcome, IntakeOutcome::StoreFailed);
    EXPECT_EQ(failed.error, "no such table: scrambled_messages");
    EXPECT_EQ(relayed_to(lost), (std::vector<std::uint64_t>{2, 3}));
}

// A full store (the database at its page limit fails like a full disk) does not make the node a
// sink: valid packets are still relayed, once each and not when stored before; every packet is
// answered StoreFailed; the episode is logged once; and storing resumes when space returns.
TEST_F(IntakeTest, AFullStoreKeepsRelayingLogsOnceAndStoresAgainWhenSpaceReturns) {
    quorl::testing::LogCapture log(log::kNetworkServer);
    const auto stored_before = packet_with_pow(8, 255);
    ASSERT_EQ(intake_->submit(stored_before, IntakeSource::Peer, 1).outcome, IntakeOutcome::Stored);
    relayed_to(stored_before);
    auto set_page_limit = [&](std::string pages) {
        quorl::testing::run_async(database_->run([pages](data::SqliteConnection& c) {
            c.execute("PRAGMA max_page_count = " + (pages.empty() ? std::string("1") : pages));
        }));
    };
    set_page_limit("");  // at most its current size; then fill what room its pages have left
    bool full = false;
    for (int i = 0; i < 1000 && !full; ++i) {
        data::ScrambledMessage filler;
        filler.packet_seed[0] = static_cast<std::uint8_t>(i);
        filler.packet_seed[1] = static_cast<std::uint8_t>(i >> 8);
        try {
            quorl::testing::run_async(database_->store_packet(filler));
        } catch (const Error&) {
            full = true;
        }
    }
    ASSERT_TRUE(full);

    std::vector<data::ScrambledMessage> packets;
    for (int i = 0; i < 20; ++i) packets.push_back(packet_with_pow(8, 255, static_cast<std::uint8_t>(i % 4)));
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        const IntakeResult result = intake_->submit(packets[i], IntakeSource::Peer, 1);
        EXPECT_EQ(result.outcome, IntakeOutcome::StoreFailed);
        EXPECT_EQ(result.error, "database or disk is full");
        EXPECT_EQ(result.first_failure, i == 0);
        EXPECT_EQ(relayed_to(packets[i]), (std::vector<std::uint64_t>{2, 3}));
    }
    // Coming back over another link: not relayed again, nor is what was stored before.
    EXPECT_EQ(intake_->submit(packets[3], IntakeSource::Peer, 2).outcome, IntakeOutcome::StoreFailed);
    EXPECT_TRUE(relayed_to(packets[3]).empty());
    // A packet stored before, in a failing batch beside a new one (or alone, then simply known):
    // never relayed, while the new one is.
    const auto new_one = packet_with_pow(8, 255, 2);
    auto old_reply = make_oneshot<IntakeResult>(boost::asio::system_executor());
    auto new_reply = make_oneshot<IntakeResult>(boost::asio::system_executor());
    intake_->sender().send(
        ScrambledReceived{stored_before, 2, IntakeTicket{}, IntakeSource::Peer, std::move(old_reply.first)});
    intake_->sender().send(ScrambledReceived{new_one, 2, IntakeTicket{}, IntakeSource::Peer, std::move(new_reply.first)});
    ASSERT_TRUE(quorl::testing::run_async(old_reply.second.receive()));
    const auto new_result = quorl::testing::run_async(new_reply.second.receive());
    ASSERT_TRUE(new_result);
    EXPECT_EQ(new_result->outcome, IntakeOutcome::StoreFailed);
    const auto relays = relayed_each({stored_before, new_one});
    EXPECT_TRUE(relays[0].empty());
    EXPECT_EQ(relays[1], (std::vector<std::uint64_t>{1, 3}));

    std::size_t errors = 0;
    for (const auto& event : log.events()) errors += event.level == spdlog::level::err ? 1 : 0;
    EXPECT_EQ(errors, 1u);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to store scrambled message: database or disk is full"));

    set_page_limit("1000000");
    const IntakeResult stored = intake_->submit(packets[5], IntakeSource::Peer, 1);
    EXPECT_EQ(stored.outcome, IntakeOutcome::Stored);
    EXPECT_EQ(relayed_to(packets[5]), (std::vector<std::uint64_t>{2, 3}));
    // 20 packets, the one that came back, and the new one (alone or with the known packet).
    EXPECT_TRUE(log.contains(spdlog::level::info, "Storing scrambled messages again after 22 failed batches"));
}

}  // namespace
}  // namespace quorl::network
