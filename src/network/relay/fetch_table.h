#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "data/bytes.h"
#include "network/links/outgoing_queue.h"
#include "data/recent_seeds.h"

namespace quorl::network {

// Seeds the node is fetching at once, over all links; announcements past it are not fetched
// (a flood; the next reconciliation finds what was missed).
inline constexpr std::size_t kMaxFetchesInFlight = 65536;
// Seeds in flight from one link at most. A link that announces more than it delivers waits for
// room, and another link that announces the same seed meanwhile gets the fetch: a flooding link
// is served after the others.
inline constexpr std::size_t kMaxFetchesPerLink = 1024;
// A peer that has not delivered a fetched packet within this is passed over for the next link
// that announced it.
inline constexpr std::chrono::seconds kFetchTimeout{5};
// Links remembered per seed as able to deliver it.
inline constexpr std::size_t kMaxFetchSources = 4;
// Expired and waiting fetches are looked for at most this often, whichever link asks. Waiting
// fetches are only asked at a sweep, so this bounds how fast a busy link is fetched from.
inline constexpr std::chrono::milliseconds kFetchSweepInterval{20};

// One link that announced a seed, and how to ask it.
struct FetchSource {
    std::uint64_t link_id = 0;
    LinkSender sender;
};

// The node's fetches in flight: each seed is asked of one link at a time, another when that one
// does not deliver in time or says it has not got it. Shared by every link and the intake;
// every call takes one short lock and never waits.
class FetchTable {
public:
    using Clock = std::chrono::steady_clock;

    // Seeds a link announced that the node lacks: returns those the link should be asked for
    // now (nobody has them in flight and the link has room); for the others the link is
    // remembered as a further source.
    std::vector<data::Bytes32> claim(const std::vector<data::Bytes32>& seeds, const FetchSource& source,
                                     Clock::time_point now);
    // The intake is done with a fetched seed: held (stored now or before) ends the fetch;
    // otherwise (the packet was refused) the next source is asked at the next sweep.
    void settled(const data::Bytes32& seed, bool held);
    // The link says it does not hold these.
    void not_found(const std::vector<data::Bytes32>& seeds, std::uint64_t link_id);
    // The link ended: what it was asked for goes to the next source at the next sweep, not
    // after the timeout, and it is no longer a source of anything.
    void link_ended(std::uint64_t link_id);
    // Asks the next source of every fetch whose time is up, at most every kFetchSweepInterval;
    // the SeedFetch frames are pushed onto those links. Returns the seeds asked again.
    std::size_t sweep(Clock::time_point now);

    std::size_t size() const;
    std::size_t in_flight_from(std::uint64_t link_id) const;

private:
    struct Entry {
        std::uint64_t owner = 0;  // the link asked now, 0: waiting for a link with room
        Clock::time_point deadline;
        std::vector<FetchSource> sources;  // the owner first, then who else announced it
        std::uint64_t announced = 0;       // claim order: the sweep serves the newest first
    };
    void release_owner(Entry& entry);
    bool has_room(std::uint64_t link_id) const;

    mutable std::mutex mutex_;
    std::unordered_map<data::Bytes32, Entry, data::RecentSeeds::SeedHash> entries_;
    std::map<std::uint64_t, std::size_t> per_link_;
    Clock::time_point last_sweep_{};
    std::uint64_t next_claim_ = 1;
};

}  // namespace quorl::network
