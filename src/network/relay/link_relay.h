#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "data/bytes.h"
#include "data/recent_seeds.h"

namespace quorl::network {

// Seeds waiting for a link's next announcement, at most this many (256 KiB); past it a seed is
// not announced on that link (a flood is the only way to get there).
inline constexpr std::size_t kMaxAnnounceQueueSeeds = 8192;
// Seeds one link remembers its peer to hold (announced by it, fetched from it, announced or
// sent to it), so that they are not announced to it again.
inline constexpr std::size_t kMaxKnownSeedsPerLink = 8192;
// Seeds one link remembers having sent in full: never twice on one link.
inline constexpr std::size_t kMaxSentSeedsPerLink = 8192;
// Seeds in one SeedAnnounce at most (128 KiB of seeds, well within the negotiated frame).
inline constexpr std::size_t kMaxSeedsPerAnnounce = 4096;
// Announcements leave each link after a random pause of this mean (exponential, like Bitcoin
// Core's inventory trickling): new seeds go in short batches, and the order in which a node's
// links hear of a packet says little about where it started.
inline constexpr std::chrono::milliseconds kAnnounceDelayMean{100};
inline constexpr std::chrono::milliseconds kAnnounceDelayMax{500};

// The relay side of one link, shared by the intake's broadcast (which queues new seeds) and the
// link (which announces them, and learns what its peer holds). Every call takes one short lock.
class LinkRelay {
public:
    LinkRelay();

    // How new packets reach the link: in full as JSON (what every peer reads), in full as
    // compact frames (both ends announced compact), or as seeds to fetch (both announced
    // announce-fetch too).
    enum class Mode { Json, Compact, Announce };
    void use(Mode mode) { mode_.store(mode); }
    Mode mode() const { return mode_.load(); }
    bool announces() const { return mode() == Mode::Announce; }

    // Queues a new seed for the next announcement, unless the peer is known to hold it. False
    // when the queue is full and the seed is not announced on this link.
    bool queue(const data::Bytes32& seed);
    // The seeds to announce now (those the peer is still not known to hold), at most `limit`;
    // they count as known to the peer from now on.
    std::vector<data::Bytes32> take(std::size_t limit);
    std::size_t queued() const;

    // The peer holds this seed.
    void known(const data::Bytes32& seed);
    bool is_known(const data::Bytes32& seed) const;
    // Records that the packet goes out in full on this link; false when it already did.
    bool send_in_full(const data::Bytes32& seed);

    // The next pause before announcing, drawn from this link's own generator.
    std::chrono::milliseconds next_delay();

private:
    mutable std::mutex mutex_;
    std::atomic<Mode> mode_{Mode::Json};
    std::deque<data::Bytes32> queue_;
    data::RecentSeeds known_{kMaxKnownSeedsPerLink};
    data::RecentSeeds sent_{kMaxSentSeedsPerLink};
    std::uint64_t random_state_;
};

}  // namespace quorl::network
