// The client's store keeps what it still needs: packets of messages not yet rebuilt within the
// window and a day after it, and the messages it stored in the last day, whatever their stamps.
#include "data/client_retention.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/scrambled_message.h"
#include "data/sqlite_statement.h"
#include "support/run_async.h"

namespace quorl::data {
namespace {

using quorl::testing::run_async;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;

// The stamp is set after new_public, so a test can choose it freely. What the store does with a
// message must then come from the store time passed separately.
Message message_at(std::int64_t timestamp, std::string_view text) {
    auto message = Message::new_public(text);
    message.timestamp = static_cast<std::uint64_t>(timestamp);
    message.proof_of_work = message.message_id;  // distinct chain links
    return message;
}

// Gives each packet of the message the same arrival time. The narrowing to 32 bits holds because
// kNow, 1,800,000,000, is below 2,147,483,647.
std::vector<ScrambledMessage> packets_of(const Message& message, std::int64_t received_at) {
    std::vector<ScrambledMessage> out;
    for (auto packet : split_message(message)) {
        packet.received_at = static_cast<std::int32_t>(received_at);
        out.push_back(packet);
    }
    return out;
}

// Counts how many of these packets the store still holds, looked up by seed, so a pruned packet
// lowers the result.
std::size_t stored(Database& db, const std::vector<ScrambledMessage>& packets) {
    std::vector<Bytes32> seeds;
    for (const auto& p : packets) seeds.push_back(p.packet_seed);
    return run_async(db.packets_by_seeds(seeds)).size();
}

std::int64_t message_count(Database& db) {
    return run_async(db.run([](SqliteConnection& c) {
        SqliteStatement query(c, "SELECT COUNT(*) FROM messages");
        query.step();
        return query.column_int64(0);
    }));
}

TEST(ClientRetention, DropsRebuiltAndStalePacketsAndOldMessages) {
    auto db = run_async(Database::open_instance(":memory:"));
    const auto rebuilt = message_at(kNow - 100, "rebuilt");
    const auto pending = message_at(kNow - 100, "three of four");
    const auto stale = message_at(kNow - 3 * kDay, "stale");
    const auto late = message_at(kNow - 7200 - 100, "just out of the window");
    const auto rebuilt_packets = packets_of(rebuilt, kNow - 100);
    auto pending_packets = packets_of(pending, kNow - 100);
    // One packet short, this message cannot be rebuilt, so its other three have to survive the
    // first round.
    pending_packets.pop_back();
    // 7200 + 86400 + 10 = 93,610 seconds old, ten seconds past the window and the day after it.
    const auto stale_packets = packets_of(stale, kNow - 7200 - kDay - 10);
    // 7300 seconds old: outside the 7200-second window but inside the extra day, so these four
    // stay.
    const auto late_packets = packets_of(late, kNow - 7200 - 100);
    using Packets = std::vector<ScrambledMessage>;
    for (const Packets* group : std::vector<const Packets*>{&rebuilt_packets, &pending_packets, &stale_packets, &late_packets}) {
        ASSERT_EQ(run_async(db->store_packets(*group)), group->size());
    }
    // The time each was stored decides, never its stamp.
    const auto old = message_at(kNow - kDay - 10, "stored a day and 10 s ago");
    const auto recent = message_at(kNow - kDay + 10, "stored a day less 10 s ago");
    const auto ahead = message_at(kNow + 365 * kDay, "stamped a year ahead, stored over a day ago");
    const auto behind = message_at(kNow - 31 * kDay, "stamped a month behind, stored now");
    run_async(db->store_messages({rebuilt, behind}, kNow - 60));
    run_async(db->store_messages({old, ahead}, kNow - kDay - 10));
    run_async(db->store_messages({recent}, kNow - kDay + 10));

    // Row 0 starts before the first stored message, so this round considers them all.
    const ClientPruneRound round = run_async(prune_client_store(*db, kNow, 0));
    EXPECT_EQ(round.assembled_packets, 4u);
    EXPECT_EQ(round.stale_packets, 4u);
    // These are old and ahead, both stored a day and ten seconds ago; the stamp a year ahead does
    // not save the second.
    EXPECT_EQ(round.old_messages, 2u);
    EXPECT_FALSE(round.more);
    EXPECT_GT(round.last_message_row, 0);
    EXPECT_EQ(stored(*db, rebuilt_packets), 0u);
    EXPECT_EQ(stored(*db, stale_packets), 0u);
    EXPECT_EQ(stored(*db, pending_packets), 3u);
    EXPECT_EQ(stored(*db, late_packets), 4u);
    EXPECT_EQ(message_count(*db), 3);  // rebuilt, recent, behind

    // A packet of a rebuilt message that comes again later is not looked at twice, and ages out.
    ASSERT_EQ(run_async(db->store_packets({rebuilt_packets[0]})), 1u);
    // Starting from the row the last round reached leaves the rebuilt message out, so its returned
    // packet stays for now.
    const ClientPruneRound again = run_async(prune_client_store(*db, kNow, round.last_message_row));
    EXPECT_EQ(again.assembled_packets, 0u);
    EXPECT_EQ(again.last_message_row, round.last_message_row);
    EXPECT_EQ(stored(*db, {rebuilt_packets[0]}), 1u);
    // Two days on, each remaining packet is older than 93,600 seconds and each remaining message
    // older than a day, so both tables empty.
    const ClientPruneRound later = run_async(prune_client_store(*db, kNow + 2 * kDay, round.last_message_row));
    EXPECT_EQ(stored(*db, {rebuilt_packets[0]}), 0u);
    EXPECT_EQ(stored(*db, pending_packets), 0u);
    EXPECT_EQ(later.stale_packets, 1u + 3u + 4u);
    EXPECT_EQ(later.old_messages, 3u);

    // A longer keep is honoured as given.
    const auto kept = message_at(kNow, "kept a week");
    // The round before removed the last messages, so the counts below concern this one alone.
    run_async(db->store_messages({kept}, kNow));
    ClientRetention week;
    week.message_age = std::chrono::seconds(7 * kDay);
    // Six days is within the seven-day keep; one second beyond seven days is not. Both calls start
    // from row 0, and the first must leave the message for the second.
    EXPECT_EQ(run_async(prune_client_store(*db, kNow + 6 * kDay, 0, week)).old_messages, 0u);
    EXPECT_EQ(run_async(prune_client_store(*db, kNow + 7 * kDay + 1, 0, week)).old_messages, 1u);
}

}  // namespace
}  // namespace quorl::data
