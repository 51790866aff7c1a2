/*
 * Adapts the message database to the PacketStore interface in two ways: over the process-wide
 * database, or over one handed in by the caller. Both classes only forward, so results and
 * exceptions come straight from the database code. They are local to this code and reached through
 * the two database_packet_store overloads.
 */
#include "data/database.h"
#include "api/packet_store.h"

namespace quorl::api {

namespace {

namespace asio = boost::asio;

class InstalledDatabaseStore final : public PacketStore {
public:
    // Asked anew on each call, so a database installed after this store was made is noticed.
    bool ready() const override { return data::find_installed_database() != nullptr; }

    asio::awaitable<bool> store_packet(const data::ScrambledMessage& packet) override {
        return data::store_packet(packet);
    }

    asio::awaitable<std::vector<data::ScrambledMessage>> packets_since(std::int64_t since,
                                                                       std::uint32_t limit) override {
        return data::packets_since(since, limit);
    }
};

class GivenDatabaseStore final : public PacketStore {
public:
    explicit GivenDatabaseStore(std::shared_ptr<data::Database> database) : database_(std::move(database)) {}

    // A null database is accepted at construction and shows only here; the other methods
    // dereference the pointer, so ask ready() first.
    bool ready() const override { return database_ != nullptr; }

    asio::awaitable<bool> store_packet(const data::ScrambledMessage& packet) override {
        return database_->store_packet(packet);
    }

    asio::awaitable<std::vector<data::ScrambledMessage>> packets_since(std::int64_t since,
                                                                       std::uint32_t limit) override {
        return database_->packets_since(since, limit);
    }

private:
    std::shared_ptr<data::Database> database_;
};

}  // namespace

std::shared_ptr<PacketStore> database_packet_store() {
    // One instance serves all callers, created once on first use; it has no members, so nothing is
    // shared through it.
    static const auto store = std::make_shared<InstalledDatabaseStore>();
    return store;
}

std::shared_ptr<PacketStore> database_packet_store(std::shared_ptr<data::Database> database) {
    return std::make_shared<GivenDatabaseStore>(std::move(database));
}

}  // namespace quorl::api
