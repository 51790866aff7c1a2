#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "data/scrambled_message.h"
#include "data/sqlite_statement.h"

namespace quorl::data {

// A blob column of exactly N bytes into `out`; false for another type or length.
template <std::size_t N>
bool copy_blob(const SqliteStatement& row, int column, std::array<std::uint8_t, N>& out) {
    if (row.column_type(column) != SqliteType::Blob) return false;
    const auto bytes = row.column_blob(column);
    if (bytes.size() != N) return false;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
}

// Columns: packet_seed, sequence, chain_link, scrambled_data, received_at. The system never
// writes a row of other shapes; one that is found anyway (blobs of the wrong length, wrong
// column types) gives nothing, so a query skips it rather than failing whole.
std::optional<ScrambledMessage> packet_from_row(const SqliteStatement& row);

}  // namespace quorl::data
