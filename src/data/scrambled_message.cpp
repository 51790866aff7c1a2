/*
 * Splits a message into four XOR shares and puts received shares together again. Each packet
 * carries the message's proof of work as its chain link, and a seed hashed from that link and its
 * sequence number. Validation recomputes the seed before it weighs the proof of work; reassembly
 * recomputes it too, groups packets by chain link and XORs each complete group back into the
 * block.
 */
#include "util/random_bytes.h"
#include "data/scrambled_message.h"


#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "data/labels.h"
#include "data/packet_work.h"
#include "data/proof_of_work.h"
#include "data/sha3.h"

namespace quorl::data {

namespace {

// The sequence bound also keeps the slot index in reassemble_messages inside its array, so it has
// to hold before a packet is slotted.
bool well_formed(const ScrambledMessage& packet) {
    return packet.sequence < kPacketsPerMessage &&
           packet.packet_seed == derive_packet_seed(packet.chain_link, packet.sequence);
}

struct ChainLinkHash {
    std::size_t operator()(const Bytes32& link) const noexcept {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(link.data()), link.size()));
    }
};

// Points into the caller's packet vector, so a group must not outlive it.
struct Group {
    std::array<const ScrambledMessage*, kPacketsPerMessage> slots{};
};

// Packets of the older one-quarter-per-packet format. Nothing in this network writes them any
// more, so there is nothing to read.
std::vector<Message> legacy_reassembly(const std::vector<ScrambledMessage>&) { return {}; }

}  // namespace

Bytes32 derive_packet_seed(const Bytes32& chain_link, std::uint8_t sequence) {
    const std::uint8_t sequence_byte[1] = {sequence};
    return sha3_256({label_bytes(kPacketSeedLabel), chain_link, sequence_byte});
}

std::array<ScrambledMessage, kPacketsPerMessage> split_message(const Message& message) {
    std::array<std::array<std::uint8_t, MESSAGE_SIZE>, kPacketsPerMessage - 1> pads{};
    for (auto& pad : pads) random_bytes(pad);
    return split_message_with_pads(message, pads);
}

std::array<ScrambledMessage, kPacketsPerMessage> split_message_with_pads(
    const Message& message, const std::array<std::array<std::uint8_t, MESSAGE_SIZE>, kPacketsPerMessage - 1>& pads) {
    const auto block = to_bytes(message);
    std::array<ScrambledMessage, kPacketsPerMessage> packets{};
    auto& last = packets[kPacketsPerMessage - 1].data;
    // Starts as the block and takes in each pad as the loop runs, so the XOR of all four shares is
    // the block again. For one byte 5A with pads 01, 02 and 04, the last share is 5D.
    last = block;
    for (std::size_t i = 0; i < kPacketsPerMessage; ++i) {
        ScrambledMessage& packet = packets[i];
        packet.sequence = static_cast<std::uint8_t>(i);
        packet.chain_link = message.proof_of_work;
        packet.packet_seed = derive_packet_seed(packet.chain_link, packet.sequence);
        if (i + 1 < kPacketsPerMessage) {
            packet.data = pads[i];
            for (std::size_t j = 0; j < MESSAGE_SIZE; ++j) last[j] ^= packet.data[j];
        }
    }
    return packets;
}

PacketValidity validate_packet(const ScrambledMessage& packet, std::uint8_t min_bits) {
    if (!well_formed(packet)) return PacketValidity::BadFormat;
    if (!check_pow(packet.chain_link, min_bits)) return PacketValidity::InsufficientProofOfWork;
    return PacketValidity::Accepted;
}

PacketCheck check_packet(const ScrambledMessage& packet, std::uint8_t min_bits) {
    if (!well_formed(packet)) return {PacketValidity::BadFormat, 0};
    const unsigned bits = proof_of_work_bits(packet.chain_link);
    if (bits < min_bits) return {PacketValidity::InsufficientProofOfWork, 0};
    // The minimum was compared with the uncapped count; the cap applies only to the reported
    // figure.
    return {PacketValidity::Accepted, std::min(bits, kMaxCountedWorkBits)};
}

std::vector<Message> reassemble_messages(const std::vector<ScrambledMessage>& packets) {
    std::unordered_map<Bytes32, std::size_t, ChainLinkHash> group_of_link;
    std::vector<Group> groups;
    group_of_link.reserve(packets.size() / kPacketsPerMessage + 1);
    for (const ScrambledMessage& packet : packets) {
        if (!well_formed(packet)) continue;
        // The stored value is the index the group gets if it is appended now. An index stays valid
        // when the vector grows and moves its elements, where a pointer would not.
        auto [it, inserted] = group_of_link.try_emplace(packet.chain_link, groups.size());
        if (inserted) groups.emplace_back();
        auto& slot = groups[it->second].slots[packet.sequence];
        if (slot == nullptr) slot = &packet;
    }

    // Every slotted packet passed well_formed and sits in the group of its own chain link, so
    // the four of a complete group are consistent without checking them again.
    std::vector<Message> messages;
    for (const Group& group : groups) {
        bool complete = true;
        for (const auto* slot : group.slots) complete = complete && slot != nullptr;
        if (!complete) continue;
        std::array<std::uint8_t, MESSAGE_SIZE> block = group.slots[0]->data;
        for (std::size_t i = 1; i < kPacketsPerMessage; ++i) {
            const auto& share = group.slots[i]->data;
            for (std::size_t j = 0; j < MESSAGE_SIZE; ++j) block[j] ^= share[j];
        }
        // Shares that do not combine into a decodable block are dropped here, since well_formed
        // does not look at the data.
        auto message = from_bytes(block);
        if (message) messages.push_back(std::move(message).value());
    }
    if (!messages.empty()) return messages;
    return legacy_reassembly(packets);
}

}  // namespace quorl::data
