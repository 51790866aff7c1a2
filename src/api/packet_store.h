#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "data/scrambled_message.h"

namespace quorl::data {
class Database;
}

namespace quorl::api {

// Where the API stores and reads packets: the process-wide message database in a node, a
// stand-in in tests of storage failures.
class PacketStore {
public:
    virtual ~PacketStore() = default;

    // False while no database is open; the routes then fail with "Database not initialized".
    virtual bool ready() const = 0;

    // True when newly stored, false when already present. Throws quorl::Error on failure.
    virtual boost::asio::awaitable<bool> store_packet(const data::ScrambledMessage& packet) = 0;

    // Packets received strictly after `since`, oldest first, at most `limit`. Throws on failure.
    virtual boost::asio::awaitable<std::vector<data::ScrambledMessage>> packets_since(std::int64_t since,
                                                                                     std::uint32_t limit) = 0;
};

// The store over the process-wide database, looked up on every request.
std::shared_ptr<PacketStore> database_packet_store();

// The store over one given database.
std::shared_ptr<PacketStore> database_packet_store(std::shared_ptr<data::Database> database);

}  // namespace quorl::api
