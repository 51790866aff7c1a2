#include "util/socket_address.h"

#include <gtest/gtest.h>

namespace quorl {
namespace {

TEST(SocketAddress, ParsesNumericIpv4AndBracketedIpv6) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: refused
    };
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
            ASSERT_TRUE(parsed.endpoint) << c.text;
            EXPECT_EQ(format_socket_address(*parsed.endpoint), c.canonical);
        }
    }
}

}  // namespace
}  // namespace quorl
