#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorl::testing {

// Packets in a node's store, read from its database file while it runs, as an operator's
// sqlite3 shell would; 0 while the file cannot be read.
std::size_t stored_packet_count(const std::string& database_path);
// The row id of the packet stored last: ids only grow, so a store that took nothing new since
// keeps it, whatever it deleted.
std::int64_t last_stored_row(const std::string& database_path);

}  // namespace quorl::testing
