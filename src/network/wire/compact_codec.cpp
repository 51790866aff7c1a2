/*
 * Translates compact messages to and from their byte form: a marker byte, a kind byte and a
 * payload whose layout depends on the kind. encode_compact appends big-endian fields with the put_
 * helpers, and decode_compact picks a decoder by kind and reads the same fields back through a
 * Reader. The two sides share no layout description, so a change to field order or width has to be
 * made in both. Decoders compare an element count with the bytes present before allocating for it,
 * and report bad input as a failed Expected rather than by throwing.
 */
#include "network/wire/compact_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "network/wire/frame.h"
#include "util/overloaded.h"

namespace quorl::network::wire {

namespace {

// Marker, kind and a 32-bit element count.
constexpr std::size_t kListHeaderBytes = 2 + 4;

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
// Most significant byte first: 0x1234 is written as 12 34. The wider writers split their value
// into halves, high half first, and so keep the same order.
void put_u16(std::string& out, std::uint16_t v) {
    put_u8(out, static_cast<std::uint8_t>(v >> 8));
    put_u8(out, static_cast<std::uint8_t>(v));
}
void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
    put_u16(out, static_cast<std::uint16_t>(v));
}
void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}
// Writes the array without a length, since N is fixed by the type and the reading side uses the
// same type.
template <std::size_t N>
void put_bytes(std::string& out, const std::array<std::uint8_t, N>& bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), N);
}

// Layout of a seed list: a 32-bit count, then 32 bytes per seed. read_seeds and the seed branch of
// decode_reconcile read it back.
void put_seeds(std::string& out, const std::vector<data::Bytes32>& seeds) {
    put_u32(out, static_cast<std::uint32_t>(seeds.size()));
    for (const auto& seed : seeds) put_bytes(out, seed);
}

// Reads from the front of a payload; every read checks what is left first.
class Reader {
public:
    // The Reader only views the payload, so the bytes must outlive it.
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    // at_ moves only after a size check and so never passes the end; the subtraction cannot wrap
    // around.
    std::size_t left() const { return bytes_.size() - at_; }
    bool u8(std::uint8_t& v) {
        if (left() < 1) return false;
        v = static_cast<std::uint8_t>(bytes_[at_++]);
        return true;
    }
    bool u16(std::uint16_t& v) {
        std::uint8_t a = 0, b = 0;
        // The whole width is checked before the first byte is taken, so a failed read consumes
        // nothing and leaves v as it was. The wider readers do the same.
        if (left() < 2 || !u8(a) || !u8(b)) return false;
        v = static_cast<std::uint16_t>((a << 8) | b);
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint16_t a = 0, b = 0;
        if (left() < 4 || !u16(a) || !u16(b)) return false;
        // The high half is widened first: a plain uint16_t would be promoted to signed int, and
        // 0x8000 shifted left by 16 does not fit there.
        v = (std::uint32_t{a} << 16) | b;
        return true;
    }
    bool u64(std::uint64_t& v) {
        std::uint32_t a = 0, b = 0;
        if (left() < 8 || !u32(a) || !u32(b)) return false;
        v = (std::uint64_t{a} << 32) | b;
        return true;
    }
    template <std::size_t N>
    bool bytes(std::array<std::uint8_t, N>& out) {
        if (left() < N) return false;
        std::memcpy(out.data(), bytes_.data() + at_, N);
        at_ += N;
        return true;
    }
    // Copies the bytes out, so the string does not depend on the payload. A length of 0 succeeds
    // with an empty string, which decode_features then rejects as a name.
    bool text(std::size_t n, std::string& out) {
        if (left() < n) return false;
        out.assign(bytes_.substr(at_, n));
        at_ += n;
        return true;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// A count of fixed-size elements, checked against the bytes present (exactly: nothing may
// follow the list) before the caller allocates for it.
Expected<std::uint32_t> list_count(Reader& in, std::size_t element_bytes, const char* what) {
    std::uint32_t count = 0;
    if (!in.u32(count)) return Expected<std::uint32_t>::failure(fmt::format("{}: missing count", what));
    // The division comes first so that a huge count is refused before the multiplication, which
    // could overflow a 32-bit size_t. With 32-byte elements and 70 bytes left, a count of 2 passes
    // the first test (70 / 32 = 2) but fails the second, as 70 is not 64. A count of 0 is valid
    // only when nothing follows.
    if (in.left() / element_bytes < count || in.left() != std::size_t{count} * element_bytes) {
        return Expected<std::uint32_t>::failure(
            fmt::format("{}: count {} does not match {} bytes of payload", what, count, in.left()));
    }
    return count;
}

Expected<std::vector<data::Bytes32>> read_seeds(Reader& in, const char* what) {
    auto count = list_count(in, 32, what);
    if (!count) return Expected<std::vector<data::Bytes32>>::failure(count.error());
    std::vector<data::Bytes32> seeds(*count);
    // The results are ignored because list_count has already shown that exactly this many seeds
    // are present.
    for (auto& seed : seeds) in.bytes(seed);
    return seeds;
}

bool valid_feature_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxFeatureNameBytes) return false;
    // Accepts '!' (0x21) to '~' (0x7E), so no spaces or control characters. Bytes from 0x80 up
    // fail whether char is signed (negative, below 0x20) or unsigned (above 0x7E).
    return std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

Expected<CompactMessage> decode_features(Reader& in) {
    using Result = Expected<CompactMessage>;
    Features f;
    std::uint8_t count = 0;
    // The fixed part is 15 bytes (2 + 8 + 4 + 1). The || chain reads the fields in wire order and
    // stops at the first one that is cut off.
    if (!in.u16(f.version) || !in.u64(f.node_nonce) || !in.u32(f.max_frame_bytes) || !in.u8(count)) {
        return Result::failure("Features: truncated");
    }
    if (count > kMaxFeatureNames) return Result::failure(fmt::format("Features: {} names, at most {}", count, kMaxFeatureNames));
    f.names.reserve(count);
    for (std::uint8_t i = 0; i < count; ++i) {
        std::uint8_t length = 0;
        std::string name;
        if (!in.u8(length) || !in.text(length, name)) return Result::failure("Features: truncated name");
        if (!valid_feature_name(name)) return Result::failure("Features: invalid name");
        f.names.push_back(std::move(name));
    }
    // Bytes after the names are fields of a later version: ignored.
    return CompactMessage{std::move(f)};
}

// Reads the packet fields without checking each result. That holds as long as kCompactPacketBytes
// equals the summed width of the four fields read in the loop, because list_count has compared the
// payload with that size.
Expected<CompactMessage> decode_packets(Reader& in) {
    using Result = Expected<CompactMessage>;
    auto count = list_count(in, kCompactPacketBytes, "Packets");
    if (!count) return Result::failure(count.error());
    Packets p;
    p.packets.resize(*count);
    for (auto& packet : p.packets) {
        in.u8(packet.sequence);
        in.bytes(packet.packet_seed);
        in.bytes(packet.chain_link);
        in.bytes(packet.data);
    }
    return CompactMessage{std::move(p)};
}

// Shared by the three kinds whose payload is nothing but a seed list; T decides which message the
// list becomes, and what names it in error texts.
template <class T>
Expected<CompactMessage> decode_seed_message(Reader& in, const char* what) {
    auto seeds = read_seeds(in, what);
    if (!seeds) return Expected<CompactMessage>::failure(seeds.error());
    return CompactMessage{T{std::move(seeds.value())}};
}

// read_compact_packet must keep this field order. The Packets kind uses the same order but spells
// it out in encode_compact and decode_packets, so a layout change has to reach those places too.
void put_compact_packet(std::string& out, const data::ScrambledMessage& packet) {
    put_u8(out, packet.sequence);
    put_bytes(out, packet.packet_seed);
    put_bytes(out, packet.chain_link);
    put_bytes(out, packet.data);
}

// Ignores the read results, so the caller must already have checked that a whole packet is left.
void read_compact_packet(Reader& in, data::ScrambledMessage& packet) {
    in.u8(packet.sequence);
    in.bytes(packet.packet_seed);
    in.bytes(packet.chain_link);
    in.bytes(packet.data);
}

Expected<CompactMessage> decode_aged_packets(Reader& in) {
    using Result = Expected<CompactMessage>;
    auto count = list_count(in, kAgedPacketBytes, "AgedPackets");
    if (!count) return Result::failure(count.error());
    AgedPackets p;
    p.packets.resize(*count);
    for (auto& aged : p.packets) {
        // Each element is an 8-byte first_seen followed by a packet, and kAgedPacketBytes has to
        // cover both for these unchecked reads to hold.
        in.u64(aged.first_seen);
        read_compact_packet(in, aged.packet);
    }
    return CompactMessage{std::move(p)};
}

// Ranges differ in size, so list_count cannot be used here. The count is first limited to what
// could fit at the smallest range size, and each range is then checked while it is read.
Expected<CompactMessage> decode_reconcile(Reader& in) {
    using Result = Expected<CompactMessage>;
    std::uint32_t count = 0;
    if (!in.u32(count)) return Result::failure("Reconcile: missing count");
    // The smallest range is a Seeds or Missing range without seeds.
    constexpr std::size_t kSmallestRange = kReconcileRangeHeadBytes + 4;
    // Bounds the resize below by the payload size. Passing does not prove that the ranges are
    // complete, since a range may be larger than the minimum.
    if (in.left() / kSmallestRange < count) {
        return Result::failure(fmt::format("Reconcile: {} ranges do not fit {} bytes", count, in.left()));
    }
    Reconcile r;
    r.ranges.resize(count);
    for (auto& range : r.ranges) {
        std::uint8_t mode = 0;
        if (!in.bytes(range.range.lower) || !in.bytes(range.range.upper) || !in.u8(mode)) {
            return Result::failure("Reconcile: truncated range");
        }
        // Equal bounds are accepted; only an upper bound below the lower one is refused.
        if (range.range.upper < range.range.lower) return Result::failure("Reconcile: range ends below its start");
        // The switch works on the raw byte, and range.mode is set only after a match, so an
        // unknown number is reported and never stored as a RangeMode.
        switch (mode) {
            case static_cast<std::uint8_t>(RangeMode::Fingerprint):
                range.mode = RangeMode::Fingerprint;
                if (!in.u64(range.count) || !in.bytes(range.fingerprint)) {
                    return Result::failure("Reconcile: truncated fingerprint");
                }
                break;
            case static_cast<std::uint8_t>(RangeMode::Seeds):
            case static_cast<std::uint8_t>(RangeMode::Missing): {
                range.mode = static_cast<RangeMode>(mode);
                std::uint32_t n = 0;
                if (!in.u32(n)) return Result::failure("Reconcile: missing seed count");
                // Only an upper limit, because further ranges may follow. With 100 bytes left, 3
                // seeds pass (100 / 32 = 3) and leave 4 bytes for what comes next, while 4 seeds
                // are refused before anything is allocated.
                if (in.left() / 32 < n) {
                    return Result::failure(fmt::format("Reconcile: {} seeds do not fit {} bytes", n, in.left()));
                }
                range.seeds.resize(n);
                for (auto& seed : range.seeds) in.bytes(seed);
                break;
            }
            default: return Result::failure(fmt::format("Reconcile: unknown range mode {}", mode));
        }
    }
    // Leftover bytes are an error here, unlike in Features, where they are skipped.
    if (in.left() != 0) return Result::failure(fmt::format("Reconcile: {} bytes after the ranges", in.left()));
    return CompactMessage{std::move(r)};
}

}  // namespace

// Has to agree with what encode_compact writes for a range, which uses it to reserve space. A
// range with 3 seeds takes the head plus 4 + 96 = 100 bytes; a fingerprint range has a fixed size,
// and its seeds are not counted.
std::size_t reconcile_range_bytes(const ReconcileRange& range) {
    if (range.mode == RangeMode::Fingerprint) return kReconcileRangeHeadBytes + kFingerprintPayloadBytes;
    return kReconcileRangeHeadBytes + 4 + 32 * range.seeds.size();
}

bool is_compact(std::string_view body) {
    // The cast matters where char is signed: a byte from 0x80 up would otherwise compare as a
    // negative number.
    return !body.empty() && static_cast<std::uint8_t>(body.front()) == kCompactMarker;
}

// Size of the whole body, marker and kind included: 2 seeds of 32 bytes give 6 + 64 = 70.
std::size_t compact_list_body_bytes(std::size_t count, std::size_t element_bytes) {
    return kListHeaderBytes + count * element_bytes;
}

// Writes the marker, then lets the visitor for the message's type add its kind and payload. The
// space reserved in the list kinds already includes the two leading bytes.
std::string encode_compact(const CompactMessage& message) {
    std::string out;
    put_u8(out, kCompactMarker);
    std::visit(Overloaded{
                   [&](const Features& f) {
                       put_u8(out, static_cast<std::uint8_t>(CompactKind::Features));
                       put_u16(out, f.version);
                       put_u64(out, f.node_nonce);
                       put_u32(out, f.max_frame_bytes);
                       // Surplus names are dropped and long ones cut, so the count and length
                       // bytes match what is written and stay within the limits the decoder
                       // applies. Both limits must fit in one byte.
                       const std::size_t count = std::min(f.names.size(), kMaxFeatureNames);
                       put_u8(out, static_cast<std::uint8_t>(count));
                       for (std::size_t i = 0; i < count; ++i) {
                           const std::string& name = f.names[i];
                           const std::size_t n = std::min(name.size(), kMaxFeatureNameBytes);
                           put_u8(out, static_cast<std::uint8_t>(n));
                           out.append(name, 0, n);
                       }
                   },
                   [&](const SeedAnnounce& m) {
                       put_u8(out, static_cast<std::uint8_t>(CompactKind::SeedAnnounce));
                       out.reserve(compact_list_body_bytes(m.seeds.size(), 32));
                       put_seeds(out, m.seeds);
                   },
                   [&](const SeedFetch& m) {
                       put_u8(out, static_cast<std::uint8_t>(CompactKind::SeedFetch));
                       out.reserve(compact_list_body_bytes(m.seeds.size(), 32));
                       put_seeds(out, m.seeds);
                   },
                   [&](const NotFound& m) {
                       put_u8(out, static_cast<std::uint8_t>(CompactKind::NotFound));
                       out.reserve(compact_list_body_bytes(m.seeds.size(), 32));
                       put_seeds(out, m.seeds);
                   },
                   [&](const Reconcile& m) {
                       put_u8(out, static_cast<std::uint8_t>(CompactKind::Reconcile));
                       // Starts at 4 for the range count; the 2 added in the reserve call stands
                       // for the marker and kind.
                       std::size_t bytes = 4;
                       for (const auto& range : m.ranges) bytes += reconcile_range_bytes(range);
                       out.reserve(2 + bytes);
                       put_u32(out, static_cast<std::uint32_t>(m.ranges.size()));
                       for (const auto& range : m.ranges) {
                           put_bytes(out, range.range.lower);
                           put_bytes(out, range.range.upper);
                           put_u8(out, static_cast<std::uint8_t>(range.mode));
                           // Seeds and Missing ranges share the seed-list form, as in
                           // decode_reconcile; only the mode byte tells them apart.
                           if (range.mode == RangeMode::Fingerprint) {
                               put_u64(out, range.count);
                               put_bytes(out, range.fingerprint);
                           } else {
                               put_seeds(out, range.seeds);
                           }
                       }
                   },
                   [&](const AgedPackets& m) {
                       put_u8(out, static_cast<std::uint8_t>(CompactKind::AgedPackets));
                       out.reserve(compact_list_body_bytes(m.packets.size(), kAgedPacketBytes));
                       put_u32(out, static_cast<std::uint32_t>(m.packets.size()));
                       for (const auto& aged : m.packets) {
                           put_u64(out, aged.first_seen);
                           put_compact_packet(out, aged.packet);
                       }
                   },
                   [&](const Packets& m) {
                       put_u8(out, static_cast<std::uint8_t>(CompactKind::Packets));
                       out.reserve(compact_list_body_bytes(m.packets.size(), kCompactPacketBytes));
                       put_u32(out, static_cast<std::uint32_t>(m.packets.size()));
                       for (const auto& packet : m.packets) {
                           put_u8(out, packet.sequence);
                           put_bytes(out, packet.packet_seed);
                           put_bytes(out, packet.chain_link);
                           put_bytes(out, packet.data);
                       }
                   },
               },
               message);
    return out;
}

std::string encode_compact_frame(const CompactMessage& message) { return make_frame(encode_compact(message)); }

// Takes the body as encode_compact returns it, not the result of encode_compact_frame. The marker
// and length checks come first because body[1] and substr(2) need at least two bytes.
Expected<CompactMessage> decode_compact(std::string_view body) {
    using Result = Expected<CompactMessage>;
    if (!is_compact(body)) return Result::failure("not a compact message");
    if (body.size() < 2) return Result::failure("compact message without a kind");
    const auto kind = static_cast<std::uint8_t>(body[1]);
    Reader in(body.substr(2));
    // A byte that matches no enumerator falls through the switch to the failure below. A new kind
    // needs a case here as well as a visitor in encode_compact.
    switch (static_cast<CompactKind>(kind)) {
        case CompactKind::Features: return decode_features(in);
        case CompactKind::SeedAnnounce: return decode_seed_message<SeedAnnounce>(in, "SeedAnnounce");
        case CompactKind::SeedFetch: return decode_seed_message<SeedFetch>(in, "SeedFetch");
        case CompactKind::NotFound: return decode_seed_message<NotFound>(in, "NotFound");
        case CompactKind::Packets: return decode_packets(in);
        case CompactKind::Reconcile: return decode_reconcile(in);
        case CompactKind::AgedPackets: return decode_aged_packets(in);
    }
    return Result::failure(fmt::format("unknown compact kind {}", kind));
}

}  // namespace quorl::network::wire
