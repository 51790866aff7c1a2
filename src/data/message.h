#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/bytes.h"
#include "util/expected.h"

namespace quorl::data {

inline constexpr std::size_t MESSAGE_SIZE = 512;
inline constexpr std::size_t kContentBytes = 256;

enum class MessageType : std::uint8_t { Public = 0, DirectMessage = 1 };

// One post. The field order is the encoding order and the JSON member order.
struct Message {
    std::uint64_t timestamp = 0;
    std::array<std::uint8_t, kContentBytes> content{};
    std::array<std::uint8_t, 64> signature{};
    Bytes32 proof_of_work{};
    MessageType message_type = MessageType::Public;
    std::optional<Bytes32> recipient_hash;
    Bytes32 message_id{};
    std::array<std::uint8_t, 56> padding{};

    bool operator==(const Message&) const = default;

    // A new public post: content truncated to 256 bytes, the current time, a fresh identifier.
    static Message new_public(std::string_view text);
};

// The identifier of a new post: SHA3-256(content || timestamp LE64 || "public" || nonce ||
// "quorl_message_id").
Bytes32 derive_message_id(const std::array<std::uint8_t, kContentBytes>& content, std::uint64_t timestamp,
                          const std::array<std::uint8_t, 16>& nonce);

// The encoding without the zero fill (at most 483 bytes for any message).
Bytes encode_message(const Message& message);

// The 512-byte fixed message block. Throws Error::text on an encoding longer than 512 bytes.
std::array<std::uint8_t, MESSAGE_SIZE> to_bytes(const Message& message);

// Decodes a fixed message block (exactly 512 bytes), with the second attempt over the bytes up
// to the last non-zero one. Errors: "Expected {} bytes, got {}" or the decoder's message.
Expected<Message> from_bytes(ByteView bytes);

// Compact JSON form, members in declaration order.
std::string to_json(const Message& message);
void append_json(std::string& out, const Message& message);

// Strict JSON reader: any member order, unknown members ignored, missing or null recipient_hash
// is absent, missing/duplicated members and wrong array lengths are errors naming the member.
Expected<Message> message_from_json(std::string_view json);

}  // namespace quorl::data
