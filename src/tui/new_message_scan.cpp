/*
 * Finds messages completed by newly stored packets: it reads rows after the cursor, collects their
 * distinct chain links, fetches those groups by seed and reassembles them. The scan leaves the
 * cursor alone; the caller commits the result once the messages are stored.
 */
#include "tui/new_message_scan.h"

#include <algorithm>
#include <array>
#include <set>

#include "data/scrambled_message.h"

namespace quorl::tui {

namespace asio = boost::asio;

asio::awaitable<NewMessageScan::Result> NewMessageScan::scan(data::Database& database,
                                                             std::int64_t since) const {
    auto rows = co_await database.packets_after_row(last_row_, since, kScanRowsPerCycle);

    // Chain links of the new rows, first appearance first.
    std::vector<data::Bytes32> links;
    std::set<data::Bytes32> seen;
    for (const auto& packet : rows.packets) {
        // The set drops repeated links, so a group is looked up once even when several of its
        // packets are new.
        if (seen.insert(packet.chain_link).second) links.push_back(packet.chain_link);
    }

    // Every stored packet of those messages, new or from earlier cycles.
    std::vector<data::ScrambledMessage> group_packets;
    // 600 links take three queries: 256, 256 and 88 links.
    for (std::size_t start = 0; start < links.size(); start += kGroupLookupLinks) {
        const std::size_t end = std::min(links.size(), start + kGroupLookupLinks);
        std::vector<data::Bytes32> seeds;
        seeds.reserve((end - start) * data::kPacketsPerMessage);
        for (std::size_t i = start; i < end; ++i) {
            for (std::uint8_t sequence = 0; sequence < data::kPacketsPerMessage; ++sequence) {
                seeds.push_back(data::derive_packet_seed(links[i], sequence));
            }
        }
        auto found = co_await database.packets_by_seeds(std::move(seeds));
        for (auto& packet : found) {
            // The window holds for the older packets of a group too.
            if (packet.received_at && *packet.received_at > since) group_packets.push_back(std::move(packet));
        }
    }

    Result result;
    result.messages = data::reassemble_messages(group_packets);
    result.next_row = rows.last_row;
    // Exactly 1000 rows also sets this, even if none remain; the next scan then finds nothing new.
    result.more = rows.packets.size() >= kScanRowsPerCycle;
    co_return result;
}

}  // namespace quorl::tui
