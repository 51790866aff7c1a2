#pragma once

#include <cstddef>
#include <string>

namespace quorl::testing {

// Packets in a node's store, read from its database file while it runs, as an operator's
// sqlite3 shell would; 0 while the file cannot be read.
std::size_t stored_packet_count(const std::string& database_path);

}  // namespace quorl::testing
