/*
 * Builds new public posts and converts posts to and from the fixed 512-byte block. encode_message
 * and decode walk the same sequence of fields, and nothing in the block names them, so a change to
 * one must be mirrored in the other. Only the integers and the optional recipient vary in length;
 * to_bytes fills the rest with zeros. Decoding errors travel back as Expected values, while
 * encoding and post creation throw.
 */
#include "util/random_bytes.h"
#include "data/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "data/labels.h"
#include "data/sha3.h"
#include "util/error.h"
#include "util/unix_time.h"

namespace quorl::data {

namespace {

// Variable-length integer tags: values up to 250 are stored in the tag byte itself.
constexpr std::uint8_t kVarintMaxSingleByte = 250;
// The tag tells how many little-endian bytes follow: 2, 4 or 8. Tags 254 and 255 have no meaning
// here and Decoder::varint rejects them.
constexpr std::uint8_t kVarintTag16 = 251;
constexpr std::uint8_t kVarintTag32 = 252;
constexpr std::uint8_t kVarintTag64 = 253;

void put_le(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Picks the shortest form that holds the value: 250 is the single byte 250, while 251 would read
// as a tag and so becomes 251, 251, 0. Likewise 300 becomes 251, 44, 1.
void put_varint(Bytes& out, std::uint64_t value) {
    if (value <= kVarintMaxSingleByte) {
        out.push_back(static_cast<std::uint8_t>(value));
    } else if (value <= 0xFFFF) {
        out.push_back(kVarintTag16);
        put_le(out, value, 2);
    } else if (value <= 0xFFFFFFFF) {
        out.push_back(kVarintTag32);
        put_le(out, value, 4);
    } else {
        out.push_back(kVarintTag64);
        put_le(out, value, 8);
    }
}

template <std::size_t N>
void put_raw(Bytes& out, const std::array<std::uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads the fields in encoding order; the first failure is kept and everything after it is
// skipped (the caller checks `error` once at the end).
class Decoder {
public:
    explicit Decoder(ByteView input) : input_(input) {}

    const std::string& error() const { return error_; }

    // After a failure this gives 0 without moving on, so multi-byte reads and decode can run to
    // their end without checking each step.
    std::uint8_t byte() {
        if (!error_.empty()) return 0;
        if (position_ >= input_.size()) {
            fail("unexpected end of message block");
            return 0;
        }
        return input_[position_++];
    }

    std::uint64_t le(int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value |= std::uint64_t{byte()} << (8 * i);
        return value;
    }

    // Undoes put_varint, then applies the caller's limit: with max UINT32_MAX, a 64-bit form
    // holding 4294967296 is reported as not fitting.
    std::uint64_t varint(std::uint64_t max) {
        const std::uint8_t tag = byte();
        std::uint64_t value = 0;
        if (tag <= kVarintMaxSingleByte) {
            value = tag;
        } else if (tag == kVarintTag16) {
            value = le(2);
        } else if (tag == kVarintTag32) {
            value = le(4);
        } else if (tag == kVarintTag64) {
            value = le(8);
        } else {
            fail(fmt::format("invalid integer tag {}", tag));
        }
        if (value > max) fail(fmt::format("integer {} does not fit", value));
        return value;
    }

    template <std::size_t N>
    void raw(std::array<std::uint8_t, N>& out) {
        if (!error_.empty()) return;
        // The subtraction cannot wrap, because position_ never passes the input's size: byte() and
        // raw() both check before they advance it.
        if (input_.size() - position_ < N) {
            fail("unexpected end of message block");
            return;
        }
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(position_), N, out.begin());
        position_ += N;
    }

    void fail(std::string text) {
        // An empty error_ means success, so a failure text must never be empty. Later failures are
        // dropped because they usually follow from the first.
        if (error_.empty()) error_ = std::move(text);
    }

private:
    ByteView input_;
    std::size_t position_ = 0;
    std::string error_;
};

Expected<Message> decode(ByteView input) {
    Decoder decoder(input);
    Message message;
    message.timestamp = decoder.varint(UINT64_MAX);
    decoder.raw(message.content);
    decoder.raw(message.signature);
    decoder.raw(message.proof_of_work);
    // Two limits apply to the type: a value above UINT32_MAX fails inside varint, and 2 up to that
    // limit fails below with the message naming 0 or 1.
    const std::uint64_t type = decoder.varint(UINT32_MAX);
    if (decoder.error().empty()) {
        if (type > 1) decoder.fail(fmt::format("invalid message type {}, expected 0 or 1", type));
        message.message_type = static_cast<MessageType>(type);
    }
    // The option byte decides whether 32 recipient bytes come next, so every later field shifts by
    // 32 depending on it.
    const std::uint8_t option = decoder.byte();
    if (decoder.error().empty()) {
        if (option == 1) {
            Bytes32 recipient{};
            decoder.raw(recipient);
            message.recipient_hash = recipient;
        } else if (option != 0) {
            decoder.fail(fmt::format("invalid option tag {}, expected 0 or 1", option));
        }
    }
    decoder.raw(message.message_id);
    decoder.raw(message.padding);
    if (!decoder.error().empty()) return Expected<Message>::failure(decoder.error());
    return message;
}

}  // namespace

// The timestamp is hashed as eight fixed bytes, not in its varint form, and the content with its
// zero fill, so the input has 256 + 8 + 6 + 16 + 16 = 302 bytes. The order of the parts is part of
// the identifier.
Bytes32 derive_message_id(const std::array<std::uint8_t, kContentBytes>& content, std::uint64_t timestamp,
                          const std::array<std::uint8_t, 16>& nonce) {
    std::array<std::uint8_t, 8> time_le{};
    for (int i = 0; i < 8; ++i) time_le[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(timestamp >> (8 * i));
    return sha3_256({content, time_le, label_bytes(kPublicTag), nonce, label_bytes(kMessageIdLabel)});
}

Message Message::new_public(std::string_view text) {
    Message message;
    // The limit counts bytes, not characters. Shorter text leaves the rest of content at zero, as
    // the array starts out zeroed.
    const std::size_t length = std::min(text.size(), kContentBytes);
    std::copy_n(reinterpret_cast<const std::uint8_t*>(text.data()), length, message.content.begin());

    const auto seconds = unix_seconds_now();
    // Without this check the cast below would turn -1 into 18446744073709551615.
    if (seconds < 0) throw std::runtime_error("the system clock is set before 1970");
    message.timestamp = static_cast<std::uint64_t>(seconds);

    // The nonce gives equal texts posted in the same second different identifiers. It is not kept
    // in the message, so the identifier cannot be recomputed from the message alone.
    std::array<std::uint8_t, 16> nonce{};
    random_bytes(nonce);
    message.message_id = derive_message_id(message.content, message.timestamp, nonce);
    message.message_type = MessageType::Public;
    return message;
}

Bytes encode_message(const Message& message) {
    Bytes out;
    out.reserve(MESSAGE_SIZE);
    put_varint(out, message.timestamp);
    put_raw(out, message.content);
    put_raw(out, message.signature);
    put_raw(out, message.proof_of_work);
    put_varint(out, static_cast<std::uint64_t>(message.message_type));
    if (message.recipient_hash) {
        out.push_back(1);
        put_raw(out, *message.recipient_hash);
    } else {
        out.push_back(0);
    }
    put_raw(out, message.message_id);
    put_raw(out, message.padding);
    return out;
}

std::array<std::uint8_t, MESSAGE_SIZE> to_bytes(const Message& message) {
    const Bytes encoded = encode_message(message);
    // Keeps the copy below inside the block. The longest encoding, 483 bytes, still leaves 29
    // bytes of zero fill.
    if (encoded.size() > MESSAGE_SIZE) {
        throw Error::text(fmt::format("Encoded message is {} bytes, exceeds maximum of {}", encoded.size(), MESSAGE_SIZE));
    }
    std::array<std::uint8_t, MESSAGE_SIZE> block{};
    std::copy(encoded.begin(), encoded.end(), block.begin());
    return block;
}

Expected<Message> from_bytes(ByteView bytes) {
    if (bytes.size() != MESSAGE_SIZE) {
        return Expected<Message>::failure(fmt::format("Expected {} bytes, got {}", MESSAGE_SIZE, bytes.size()));
    }
    // decode does not require its input to be used up, so the zero fill after the padding field is
    // simply ignored here.
    auto first = decode(bytes);
    if (first) return first;
    // Second attempt over the block without its zero fill; its outcome is final.
    std::size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == 0) --end;
    if (end == 0) end = bytes.size();
    return decode(bytes.first(end));
}

}  // namespace quorl::data
