#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/bytes.h"
#include "data/message.h"
#include "util/expected.h"

namespace quorl::data {

inline constexpr std::size_t kPacketsPerMessage = 4;

// One packet: an XOR share of a message block, identified by its seed.
struct ScrambledMessage {
    std::uint8_t sequence = 0;
    Bytes32 packet_seed{};
    Bytes32 chain_link{};
    std::array<std::uint8_t, MESSAGE_SIZE> data{};
    std::optional<std::int32_t> received_at;

    bool operator==(const ScrambledMessage&) const = default;
};

enum class PacketValidity { Accepted, BadFormat, InsufficientProofOfWork };

// SHA3-256(packet seed label || chain_link || sequence).
Bytes32 derive_packet_seed(const Bytes32& chain_link, std::uint8_t sequence);

// The four packets of a message that already carries its proof of work, in sequence order:
// three random pads and the block XOR all three. Throws the error of to_bytes.
std::array<ScrambledMessage, kPacketsPerMessage> split_message(const Message& message);

// The same with the three pads given: deterministic, for test vectors.
std::array<ScrambledMessage, kPacketsPerMessage> split_message_with_pads(
    const Message& message, const std::array<std::array<std::uint8_t, MESSAGE_SIZE>, kPacketsPerMessage - 1>& pads);

// Bad format (sequence > 3 or a seed that does not derive) is checked before proof of work.
// `received_at` and `data` are not inspected.
PacketValidity validate_packet(const ScrambledMessage& packet, std::uint8_t min_bits);

// validate_packet that also tells the work an accepted packet carries (leading zero bits of its
// proof-of-work hash, counted up to kMaxCountedWorkBits; 0 otherwise), from the one hash it
// computes. It hashes even at a minimum of 0, where validate_packet does not.
struct PacketCheck {
    PacketValidity validity = PacketValidity::BadFormat;
    unsigned work_bits = 0;
};
PacketCheck check_packet(const ScrambledMessage& packet, std::uint8_t min_bits);

// Messages whose four packets are all present, in first-seen group order; malformed packets,
// incomplete groups and blocks that do not decode are dropped. The first packet of a
// (chain link, sequence) pair wins. Linear in the number of packets.
std::vector<Message> reassemble_messages(const std::vector<ScrambledMessage>& packets);

// Compact JSON form:
// {"sequence":..,"packet_seed":[..],"chain_link":[..],"data":[..],"received_at":..|null}
std::string to_json(const ScrambledMessage& packet);
void append_json(std::string& out, const ScrambledMessage& packet);

// Strict reader of the object form or the five-element array form (see json_packet.h for
// reading a packet nested in a larger document).
Expected<ScrambledMessage> packet_from_json(std::string_view json);

}  // namespace quorl::data
