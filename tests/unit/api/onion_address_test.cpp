/*
 * Pins canonical_onion_address and onion_address_of_key to fixed key and address pairs. The first
 * test runs a table of inputs through the validator: an accepted one comes back as the bare
 * lower-case address, a refused one as an empty optional. The second encodes raw key bytes and
 * expects two of the same constants, which holds encoder and validator to one format.
 */
#include "api/onion_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorl::api {
namespace {

// Computed with another SHA3 implementation: keys 0x00*32, 0x00..0x1f and 0xff*32.
const std::string kZeroKey = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaam2dqd.onion";
const std::string kCountingKey = "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion";
const std::string kOnesKey = "777777777777777777777777777777777777777777777777777vpaqd.onion";

TEST(OnionAddressTest, AcceptsOnlyWellFormedV3Addresses) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    };
    std::string flipped = kCountingKey;
    flipped[10] = flipped[10] == 'a' ? 'b' : 'a';  // the checksum no longer matches the key
    std::string version_two = kZeroKey;
    // The 56 characters hold 35 bytes: 32 of key, 2 of checksum, 1 of version. The final 'd' has
    // the value 3; 'c' turns the version byte into 2 and leaves key and checksum as they were.
    version_two[55] = 'c';  // last character carries the version bits
    // The onion-like length row has 52 + 4 + 6 = 62 characters, as many as a real address, so a
    // length check alone would let it through.
    const Case cases[] = {
        {"zero key", kZeroKey, kZeroKey},
        {"counting key", kCountingKey, kCountingKey},
        {"ones key", kOnesKey, kOnesKey},
        {"port 80", kZeroKey + ":80", kZeroKey},
        {"upper case", "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYP3KEAD.ONION", kCountingKey},
        {"other port", kZeroKey + ":8080", std::nullopt},
        {"empty port", kZeroKey + ":", std::nullopt},
        {"bad checksum", flipped, std::nullopt},
        {"bad version", version_two, std::nullopt},
        {"clearnet host", "example.com", std::nullopt},
        {"clearnet host with onion-like length", std::string(52, 'a') + ".com" + ".onion", std::nullopt},
        {"ip address", "127.0.0.1", std::nullopt},
        {"v2 address", "expyuzz4wqqyqhjn.onion", std::nullopt},
        {"no suffix", kZeroKey.substr(0, 56), std::nullopt},
        {"subdomain", "www." + kZeroKey, std::nullopt},
        {"trailing dot", kZeroKey + ".", std::nullopt},
        {"not base32", "0" + kZeroKey.substr(1), std::nullopt},
        {"control bytes", "\x1b]0;owned\x07", std::nullopt},
        {"nul inside", kZeroKey.substr(0, 20) + std::string(1, '\0') + kZeroKey.substr(21), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_onion_address(c.text), c.expected) << c.name;
}

TEST(OnionAddressTest, AKeyEncodesToTheAddressTheValidatorTakes) {
    data::Bytes32 key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(onion_address_of_key(key), kCountingKey);
    key.fill(0xff);
    EXPECT_EQ(onion_address_of_key(key), kOnesKey);
}

}  // namespace
}  // namespace quorl::api
