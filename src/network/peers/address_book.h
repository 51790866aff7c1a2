#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::network {

// Table sizes: "new" holds addresses heard of, "tried" those this node once reached. An entry's
// bucket depends on a secret key and on network groups, so that no single source can choose
// where its addresses land.
inline constexpr std::size_t kBookBucketSize = 32;
inline constexpr std::size_t kNewBuckets = 64;     // 2048 entries
inline constexpr std::size_t kTriedBuckets = 16;   // 512 entries
// New buckets one source group can reach: 256 entries at most from one network's peers.
inline constexpr std::size_t kNewBucketsPerSourceGroup = 8;
// Tried buckets one address group can reach.
inline constexpr std::size_t kTriedBucketsPerGroup = 4;
// Failed attempts in a row after which an address is forgotten.
inline constexpr std::uint32_t kMaxNewFailures = 3;
inline constexpr std::uint32_t kMaxTriedFailures = 6;
// Times read from the file may lie this far ahead of the clock (a clock set back a little).
inline constexpr std::chrono::hours kBookClockSlack{24};
// Outgoing peers remembered for the next start.
inline constexpr std::size_t kMaxAnchors = 16;
// Reached addresses waiting for the tried entry in their slot to be tested.
inline constexpr std::size_t kMaxTriedCollisions = 16;

// A bounded set of known node addresses, grouped by the network of whoever told us about them.
// One entry per host (IP address): a host that names itself on many ports still holds one
// entry, and another port replaces it only once the known one has failed or the other answered.
// Thread-safe; its lock is held only for in-memory work.
class AddressBook {
public:
    using Key = std::array<std::uint8_t, 32>;
    using Endpoint = boost::asio::ip::tcp::endpoint;

    struct Entry {
        Endpoint addr;
        std::string source_group;      // network_group of who told us
        bool tried = false;            // reached at least once
        std::uint32_t failures = 0;    // failed attempts since the last success
        std::int64_t last_success = 0; // Unix seconds, 0 for never
        std::int64_t last_try = 0;
    };

    explicit AddressBook(Key key);
    // A book with a fresh secret key from the system's random generator.
    static AddressBook fresh();

    AddressBook(const AddressBook& other);
    AddressBook& operator=(const AddressBook& other);

    // Records `addr` as heard of from `source`. False when it was known already, its host is
    // known on another port that has not failed since it last worked, or its slot is held by an
    // entry that still works (the newcomer is dropped).
    bool add(const Endpoint& addr, const Endpoint& source);
    // `addr` answered as a node: moves it to the tried table (adding it when unknown), in place
    // of any other port of its host. When its tried slot holds another entry that has not failed,
    // that entry is not displaced untested: `addr` stays in the new table, marked good, until a
    // test of the occupant (occupant_to_test) fails.
    void mark_good(const Endpoint& addr, std::int64_t now);
    // A failed attempt; the entry is forgotten after too many in a row. It counts only when the
    // node has reached some address since its last attempt at this one, so that the node's own
    // outage does not empty its book. A counted failure of a tried entry that a reached address
    // waits for hands its slot to that address. True when forgotten.
    bool mark_failed(const Endpoint& addr, std::int64_t now);
    // A tried entry that a reached address waits to replace, for a feeler to test; nothing
    // when none waits.
    std::optional<Endpoint> occupant_to_test() const;

    // A random entry whose host is not the host of any address in `exclude` and whose group is
    // not in `avoid_groups`; tried and new entries alike, entries with failures less often.
    // Nothing when none qualifies. (`exclude` works by host in sample and select_new too.)
    // With `tried_only`, only entries this node reached itself (for block-relay links, which
    // nobody's word should choose).
    std::optional<Endpoint> select(const std::set<std::string>& avoid_groups, const std::set<Endpoint>& exclude,
                                   std::mt19937_64& random, bool tried_only = false) const;
    // Up to `count` random entries outside `exclude` that have not failed since their last
    // success: what a peer that asks for peers is told.
    std::vector<Endpoint> sample(std::size_t count, const std::set<Endpoint>& exclude, std::mt19937_64& random) const;
    // A random entry of the new table outside `exclude`, for a feeler.
    std::optional<Endpoint> select_new(const std::set<Endpoint>& exclude, std::mt19937_64& random) const;

    // The outgoing peers to try first at the next start.
    // Drops `addr` (plain or IPv4-mapped) from both tables and the anchors: it leads back to
    // this node.
    void forget(const Endpoint& addr);
    void set_anchors(std::vector<Endpoint> anchors);
    std::vector<Endpoint> anchors() const;

    std::size_t size() const;
    std::size_t new_count() const;
    std::size_t tried_count() const;
    std::optional<Entry> find(const Endpoint& addr) const;
    std::vector<Entry> entries() const;
    Key key() const;
    // Whether anything changed since the last clear_dirty.
    bool dirty() const;
    void clear_dirty();

    // The file form: a header, the key, the anchors, one line per entry.
    std::string serialize() const;
    // Reads the file form back. Throws quorl::Error with what is damaged in its form; an entry
    // whose values are out of range is left out, with the reason added to `left_out`.
    static AddressBook parse(std::string_view text, std::vector<std::string>* left_out = nullptr);

private:
    struct Slot {
        std::size_t bucket = 0;
        std::size_t position = 0;
    };
    struct Stored {
        Entry entry;
        Slot slot;
    };

    std::uint64_t hash(std::initializer_list<std::string_view> pieces) const;
    Slot new_slot(const Endpoint& addr, const std::string& source_group) const;
    Slot tried_slot(const Endpoint& addr) const;
    void forget_locked(const Endpoint& which);
    void erase_locked(const Endpoint& which);
    void resolve_collisions_locked(const Endpoint& occupant);
    bool place_new_locked(Entry entry);
    void place_tried_locked(Entry entry);
    std::optional<Endpoint> pick_locked(const std::vector<const Entry*>& eligible, std::mt19937_64& random) const;

    Key key_;
    mutable std::mutex mutex_;
    std::map<Endpoint, Stored> entries_;
    // The entry of each host, by its unmapped IP address.
    std::map<boost::asio::ip::address, Endpoint> hosts_;
    // Reached new entries whose tried slot holds a working occupant: newcomer -> occupant.
    std::map<Endpoint, Endpoint> collisions_;
    std::vector<std::optional<Endpoint>> new_table_;
    std::vector<std::optional<Endpoint>> tried_table_;
    std::vector<Endpoint> anchors_;
    bool dirty_ = false;
    // When the node last reached any address (Unix seconds, 0: never).
    std::int64_t last_node_success_ = 0;
};

}  // namespace quorl::network
