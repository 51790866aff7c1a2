/*
 * Runs parse_socket_address over accepted and refused texts, and sends each accepted endpoint
 * through format_socket_address to check the text that comes back.
 */
#include "util/socket_address.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quorl {
namespace {

TEST(SocketAddress, ParsesNumericIpv4AndBracketedIpv6) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: refused
    };
    // A port must fit 0 to 65535 and carry no sign, so 70000 and +80 both fail. IPv6 needs
    // brackets because ::1:7337 is itself a valid IPv6 address, which leaves the port ambiguous.
    const Case cases[] = {
        {"10.0.0.5:7337", "10.0.0.5:7337"},
        {"127.0.0.1:0", "127.0.0.1:0"},
        {"[::1]:7337", "[::1]:7337"},
        {"[2001:db8::1]:65535", "[2001:db8::1]:65535"},
        {"node.example:7337", nullptr},
        {"10.0.0.5", nullptr},
        {"10.0.0.5:", nullptr},
        {"10.0.0.5:70000", nullptr},
        {"10.0.0.5:+80", nullptr},
        {"10.0.0.5:-1", nullptr},
        {"::1:7337", nullptr},
        {"[::1]", nullptr},
        {"[::1]7337", nullptr},
        {"010.0.0.5:80", nullptr},
        {" 10.0.0.5:80", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = parse_socket_address(c.text);
        if (c.canonical == nullptr) {
            EXPECT_FALSE(parsed.endpoint) << c.text;
            EXPECT_EQ(parsed.error, "invalid socket address syntax") << c.text;
        } else {
            // ASSERT ends the test here, so the dereference below never sees an empty endpoint.
            ASSERT_TRUE(parsed.endpoint) << c.text;
            EXPECT_EQ(format_socket_address(*parsed.endpoint), c.canonical);
        }
    }
}

// inet_pton stops at a NUL, so an address with one inside must be refused before it.
TEST(SocketAddress, RefusesANulAnywhere) {
    using namespace std::string_view_literals;
    for (std::string_view text : {"10.0.0.5\0junk:80"sv, "10.0.0.5\0:80"sv, "10.0.0.5:80\0"sv,
                                  "[::1\0junk]:80"sv, "\0"sv}) {
        auto parsed = parse_socket_address(text);
        EXPECT_FALSE(parsed.endpoint) << text.size();
        EXPECT_EQ(parsed.error, "invalid socket address syntax");
    }
}

}  // namespace
}  // namespace quorl
