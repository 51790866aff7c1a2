#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "data/bytes.h"
#include "data/scrambled_message.h"
#include "data/seed_index.h"

// The binary messages Quorl nodes exchange once both ends of a link announced them. A compact
// body starts with kCompactMarker (a byte no JSON text starts with, so a peer that speaks only
// JSON logs the frame as undecodable and carries on), then one kind byte, then the kind's
// payload. Integers are big-endian, like the frame length.
//
// Adding a kind (reconciliation messages, for one): give it an enumerator in CompactKind (the
// range kReconcileKindFirst..kReconcileKindLast is kept for those), a struct here and an
// alternative in CompactMessage, a case in compact_codec.cpp's encode_payload and
// decode_payload, and a case in the link's dispatch (links/compact_dispatch.cpp). A receiver
// logs a kind it does not know as undecodable and keeps the link.
namespace quorl::network::wire {

inline constexpr std::uint8_t kCompactMarker = 0x00;

enum class CompactKind : std::uint8_t {
    Features = 0x01,     // what the sender speaks; the first frame of a Quorl link
    SeedAnnounce = 0x02, // seeds of packets the sender stored recently
    SeedFetch = 0x03,    // seeds whose packets the sender asks for
    Packets = 0x04,      // packets, 577 bytes each
    NotFound = 0x05,     // seeds of a fetch the sender does not hold
    Reconcile = 0x10,    // ranges of the seed space to compare (set reconciliation)
    AgedPackets = 0x11,  // packets with the time they were first seen, answering fetches
};
inline constexpr std::uint8_t kReconcileKindFirst = 0x10;
inline constexpr std::uint8_t kReconcileKindLast = 0x2F;

// Bytes of a packet in compact form: sequence, seed, chain link, data. No received_at: the
// storing node stamps its own clock.
inline constexpr std::size_t kCompactPacketBytes = 1 + 32 + 32 + 512;
// Feature names in one announcement, and the length of one name, at most.
inline constexpr std::size_t kMaxFeatureNames = 32;
inline constexpr std::size_t kMaxFeatureNameBytes = 32;

struct Features {
    std::uint16_t version = 0;
    // Random per node process: a node that reads its own nonce is linked to itself.
    std::uint64_t node_nonce = 0;
    // The largest frame body the sender accepts once both announced "compact".
    std::uint32_t max_frame_bytes = 0;
    std::vector<std::string> names;
    bool operator==(const Features&) const = default;
};
struct SeedAnnounce {
    std::vector<data::Bytes32> seeds;
    bool operator==(const SeedAnnounce&) const = default;
};
struct SeedFetch {
    std::vector<data::Bytes32> seeds;
    bool operator==(const SeedFetch&) const = default;
};
struct Packets {
    std::vector<data::ScrambledMessage> packets;  // received_at is always empty
    bool operator==(const Packets&) const = default;
};
struct NotFound {
    std::vector<data::Bytes32> seeds;
    bool operator==(const NotFound&) const = default;
};

// How one range of a Reconcile is given.
enum class RangeMode : std::uint8_t {
    Fingerprint = 0,  // count and fingerprint of the sender's seeds in the range
    Seeds = 1,        // all the sender's seeds in the range: answer with what it lacks there
    Missing = 2,      // seeds in the range that the receiver lacks; not answered
};
// Bytes of a range before its mode's payload: lower and upper bound, mode.
inline constexpr std::size_t kReconcileRangeHeadBytes = 32 + 32 + 1;
// Bytes of a Fingerprint range's payload: count (8) and fingerprint (16).
inline constexpr std::size_t kFingerprintPayloadBytes = 8 + 16;

struct ReconcileRange {
    data::SeedRange range;
    RangeMode mode = RangeMode::Fingerprint;
    std::uint64_t count = 0;          // Fingerprint
    data::Fingerprint fingerprint{};  // Fingerprint
    std::vector<data::Bytes32> seeds; // Seeds, Missing
    bool operator==(const ReconcileRange&) const = default;
};
struct Reconcile {
    std::vector<ReconcileRange> ranges;
    bool operator==(const Reconcile&) const = default;
};

// Bytes of one packet of AgedPackets: first seen (8), then the compact packet.
inline constexpr std::size_t kAgedPacketBytes = 8 + kCompactPacketBytes;
struct AgedPacket {
    std::uint64_t first_seen = 0;  // Unix seconds: the earliest time the sender knows of
    data::ScrambledMessage packet;  // received_at is always empty
    bool operator==(const AgedPacket&) const = default;
};
struct AgedPackets {
    std::vector<AgedPacket> packets;
    bool operator==(const AgedPackets&) const = default;
};

// Encoded bytes of one range.
std::size_t reconcile_range_bytes(const ReconcileRange& range);

using CompactMessage = std::variant<Features, SeedAnnounce, SeedFetch, Packets, NotFound, Reconcile, AgedPackets>;

}  // namespace quorl::network::wire
