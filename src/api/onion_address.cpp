/*
 * Converts a 32-byte service key to its onion address and checks addresses that arrive as text.
 * Both directions share one 35-byte layout and one checksum function: encoding appends checksum
 * and version to the key, while checking decodes the text and recomputes the checksum from the
 * decoded key. The /peers route passes announced addresses through the check and lists the rebuilt
 * form.
 */
#include "api/onion_address.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "data/sha3.h"

namespace quorl::api {

namespace {

constexpr std::string_view kSuffix = ".onion";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kDecodedBytes = 35;  // key, 2 checksum bytes, version
constexpr std::uint8_t kVersion = 3;

// The value of a base32 character (RFC 4648 alphabet, either case), or -1.
int base32_value(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

// The two checksum bytes of a key, for version 3.
std::array<std::uint8_t, 2> checksum(data::ByteView key) {
    static constexpr char kLabel[] = ".onion checksum";
    const std::uint8_t version = kVersion;
    // The order label, key, version is part of the address format; another order would give
    // checksums that no other implementation accepts.
    const auto digest = data::sha3_256({data::label_bytes(kLabel), key, data::ByteView(&version, 1)});
    return {digest[0], digest[1]};
}

}  // namespace

std::string onion_address_of_key(const data::Bytes32& key) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::array<std::uint8_t, kDecodedBytes> bytes{};
    std::copy(key.begin(), key.end(), bytes.begin());
    const auto sum = checksum(data::ByteView(key.data(), key.size()));
    bytes[kKeyBytes] = sum[0];
    bytes[kKeyBytes + 1] = sum[1];
    bytes[kDecodedBytes - 1] = kVersion;
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::uint8_t byte : bytes) {
        // Older bits are never cleared; they shift out at the top, and the mask below picks the
        // five wanted. A first byte of 0x08 yields 00001, so 'b', and leaves three bits held.
        bits = (bits << 8) | byte;
        held += 8;
        while (held >= 5) {
            held -= 5;
            out.push_back(kAlphabet[(bits >> held) & 31]);
        }
    }
    // 35 bytes are 280 bits, exactly 56 groups of five, so no bits are left over and no padding is
    // needed.
    return out + std::string(kSuffix);
}

std::optional<std::string> canonical_onion_address(std::string_view text) {
    if (text.ends_with(kOnionHttpPortSuffix)) text.remove_suffix(kOnionHttpPortSuffix.size());
    // This must come before the indexing below: it keeps text[i] in range and makes the decoder
    // fill `bytes` exactly.
    if (text.size() != kOnionIdChars + kSuffix.size()) return std::nullopt;
    std::string_view suffix = text.substr(kOnionIdChars);
    for (std::size_t i = 0; i < kSuffix.size(); ++i) {
        char c = suffix[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kSuffix[i]) return std::nullopt;
    }

    // 56 characters of 5 bits are exactly the 35 bytes.
    std::array<std::uint8_t, kDecodedBytes> bytes{};
    std::uint32_t bits = 0;
    int held = 0;
    std::size_t out = 0;
    std::string canonical;
    canonical.reserve(text.size());
    for (std::size_t i = 0; i < kOnionIdChars; ++i) {
        const int value = base32_value(text[i]);
        if (value < 0) return std::nullopt;
        // Rebuilding the character from its value folds the case: 'B' has value 1 and becomes 'b',
        // while 27 becomes '3'.
        canonical.push_back(static_cast<char>(value < 26 ? 'a' + value : '2' + value - 26));
        bits = (bits << 5) | static_cast<std::uint32_t>(value);
        held += 5;
        // At most 7 bits are held before 5 are added, so one character completes at most one byte.
        if (held >= 8) {
            held -= 8;
            bytes[out++] = static_cast<std::uint8_t>((bits >> held) & 0xFF);
        }
    }
    // checksum() hashes version 3 whatever the text says, so the decoded version needs its own
    // comparison.
    if (bytes[kDecodedBytes - 1] != kVersion) return std::nullopt;
    const auto sum = checksum(data::ByteView(bytes.data(), kKeyBytes));
    if (sum[0] != bytes[kKeyBytes] || sum[1] != bytes[kKeyBytes + 1]) return std::nullopt;
    canonical += kSuffix;
    return canonical;
}

}  // namespace quorl::api
