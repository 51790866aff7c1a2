/*
 * Builds the offer of recently stored packets for a new link. A query on the database picks the
 * newest seeds within the window, and the result is cut into SyncInventory messages. A missing
 * database or a failed query gives an empty list instead of an exception.
 */
#include "network/catch_up.h"

#include <ctime>

#include "data/sqlite_statement.h"
#include "util/log.h"

namespace quorl::network {

std::vector<wire::NetworkMessage> inventory_messages(const std::vector<data::Bytes32>& seeds) {
    std::vector<wire::NetworkMessage> messages;
    // The last message takes the remainder: 150 seeds give messages of 64, 64 and 22, and an empty
    // list gives no message at all.
    for (std::size_t start = 0; start < seeds.size(); start += kSeedsPerInventoryFrame) {
        std::size_t end = std::min(seeds.size(), start + kSeedsPerInventoryFrame);
        wire::SyncInventory inventory;
        inventory.packet_seeds.assign(seeds.begin() + static_cast<std::ptrdiff_t>(start),
                                      seeds.begin() + static_cast<std::ptrdiff_t>(end));
        inventory.batch_size = kCatchUpBatchSize;
        messages.push_back(wire::Client{std::move(inventory)});
    }
    return messages;
}

boost::asio::awaitable<std::vector<wire::NetworkMessage>> recent_inventory(DatabaseHandle database) {
    data::Database* db = database.get();
    if (db == nullptr) co_return std::vector<wire::NetworkMessage>{};
    const std::int64_t since =
        static_cast<std::int64_t>(std::time(nullptr)) -
        std::chrono::duration_cast<std::chrono::seconds>(kCatchUpWindow).count();
    std::vector<data::Bytes32> seeds;
    try {
        // Captures the cutoff by value, so the query holds no reference into this coroutine.
        auto query = [since](data::SqliteConnection& connection) {
            data::SqliteStatement statement(
                connection,
                "SELECT packet_seed FROM scrambled_messages WHERE received_at > ? "
                "ORDER BY received_at DESC LIMIT ?");
            // Parameters count from 1, while result columns count from 0. With the newest rows
            // first, the limit drops the oldest seeds.
            statement.bind_int64(1, since);
            statement.bind_int64(2, static_cast<std::int64_t>(kMaxCatchUpSeeds));
            std::vector<data::Bytes32> found;
            while (statement.step()) {
                auto blob = statement.column_blob(0);
                // Without this check a longer blob would be copied past the end of the seed. A
                // skipped row still counts towards the limit.
                if (blob.size() != 32) continue;  // never written by this system
                data::Bytes32 seed;
                std::copy(blob.begin(), blob.end(), seed.begin());
                found.push_back(seed);
            }
            return found;
        };
        seeds = co_await db->run(std::move(query));
    } catch (const std::exception& e) {
        log::target(log::kNetworkServer).error("Failed to list recent packets for catch-up: {}", e.what());
        co_return std::vector<wire::NetworkMessage>{};
    }
    co_return inventory_messages(seeds);
}

}  // namespace quorl::network
