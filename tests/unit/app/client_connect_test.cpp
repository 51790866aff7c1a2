/*
 * Runs check_bootstrap over a table of addresses and compares both halves of its result: the onion
 * to dial and the refusal text. One is filled when the other is empty. The valid address is built
 * from a key with onion_address_of_key, and the damaged variants are derived from it.
 */
#include "app/client_connect.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "api/onion_address.h"

namespace quorl::app {
namespace {

// client connect dials only a well-formed v3 onion address, in its canonical form; any other
// text is refused with the line that says why.
TEST(BootstrapCheckTest, OnlyWellFormedV3OnionsAreDialled) {
    data::Bytes32 key{};
    key[0] = 7;
    const std::string onion = api::onion_address_of_key(key);
    std::string bad_checksum = onion;
    // For this key the character at index 3 is 'a', so it becomes 'b': one key bit changes and the
    // old checksum no longer fits.
    bad_checksum[3] = bad_checksum[3] == 'a' ? 'b' : 'a';
    std::string upper;
    for (char c : onion) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string not_onion = "Error: Bootstrap address must be a .onion address";
    const std::string malformed =
        "Error: Bootstrap address is not a well-formed v3 onion address (56 base32 characters with a valid "
        "checksum and version, port 80 if any)";
    struct Case {
        std::string address;
        std::optional<std::string> dialled;
        std::string refusal;
    };
    // The suffix picks the message: "abc.onion.com" does not end in .onion and gets not_onion,
    // while an .onion name with port 8080 still counts as an onion and gets malformed.
    const Case cases[] = {
        {onion, onion, ""},
        {onion + ":80", onion, ""},
        {upper, onion, ""},
        {bad_checksum, std::nullopt, malformed},
        {"abc.onion", std::nullopt, malformed},
        {"expyuzz4wqqyqhjn.onion", std::nullopt, malformed},  // v2
        {onion + ":8080", std::nullopt, malformed},
        {"example.com", std::nullopt, not_onion},
        {"abc.onion.com", std::nullopt, not_onion},
        {"127.0.0.1:80", std::nullopt, not_onion},
        {"", std::nullopt, not_onion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto check = check_bootstrap(c.address);
        EXPECT_EQ(check.onion, c.dialled);
        EXPECT_EQ(std::string(check.refusal), c.refusal);
    }
}

}  // namespace
}  // namespace quorl::app
