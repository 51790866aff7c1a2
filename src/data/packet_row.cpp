/*
 * Turns a query row into a packet column by column, giving nothing at the first one that does not
 * fit.
 */
#include "data/packet_row.h"

namespace quorl::data {

std::optional<ScrambledMessage> packet_from_row(const SqliteStatement& row) {
    ScrambledMessage packet;
    if (!copy_blob(row, 0, packet.packet_seed)) return std::nullopt;
    if (row.column_type(1) != SqliteType::Integer) return std::nullopt;
    // Only the low 8 bits count, so a stored 258 reads as 2.
    packet.sequence = static_cast<std::uint8_t>(row.column_int64(1) & 0xff);
    if (!copy_blob(row, 2, packet.chain_link)) return std::nullopt;
    if (!copy_blob(row, 3, packet.data)) return std::nullopt;
    // NULL is accepted and leaves received_at as constructed; a stored 4294967295 reads as -1.
    switch (row.column_type(4)) {
        case SqliteType::Null: break;
        case SqliteType::Integer:
            // The low 32 bits, read as a signed value.
            packet.received_at = static_cast<std::int32_t>(
                static_cast<std::uint32_t>(static_cast<std::uint64_t>(row.column_int64(4))));
            break;
        default: return std::nullopt;
    }
    return packet;
}

}  // namespace quorl::data
