/*
 * Checks the client side of a SOCKS5 handshake as plain byte strings, without a socket. The
 * requests are compared byte for byte, and the proxy's replies are written out by hand and passed
 * to the checking functions. The order follows the handshake: greeting and method, then username
 * and password, then the connection to a host name. Exact error texts are part of what is tested.
 */
#include "tor/socks5.h"

#include <gtest/gtest.h>

#include <string>

namespace quorl::tor {
namespace {

// Builds the string from numbers so that zero bytes and values above 127 can be written, which a
// plain C string literal would cut short or make awkward.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(Socks5, EncodesGreetingAuthenticationAndConnect) {
    EXPECT_EQ(socks5_greeting(), bytes({5, 1, 2}));

    auto auth = socks5_auth_request("user", "pw");
    ASSERT_TRUE(auth.ok());
    EXPECT_EQ(*auth, bytes({1, 4}) + "user" + bytes({2}) + "pw");

    auto connect = socks5_connect_request("abc.onion", 80);
    ASSERT_TRUE(connect.ok());
    // The 9 is the length of "abc.onion", and the port follows as two bytes, high byte first.
    EXPECT_EQ(*connect, bytes({5, 1, 0, 3, 9}) + "abc.onion" + bytes({0, 80}));
    auto high_port = socks5_connect_request("h", 0x1F90);
    ASSERT_TRUE(high_port.ok());
    EXPECT_EQ(high_port->substr(high_port->size() - 2), bytes({0x1F, 0x90}));

    // Each length is sent in a single byte, so 255 is the longest that fits and 256 would wrap to
    // 0. Empty values are refused as well.
    std::string longest(255, 'a');
    EXPECT_TRUE(socks5_connect_request(longest, 80).ok());
    EXPECT_TRUE(socks5_auth_request(longest, longest).ok());
    for (std::string bad : {std::string(), std::string(256, 'a')}) {
        EXPECT_FALSE(socks5_connect_request(bad, 80).ok()) << bad.size();
        EXPECT_FALSE(socks5_auth_request(bad, "p").ok()) << bad.size();
        EXPECT_FALSE(socks5_auth_request("u", bad).ok()) << bad.size();
    }
}

TEST(Socks5, ChecksMethodAndAuthenticationReplies) {
    EXPECT_TRUE(check_socks5_method_reply(bytes({5, 2})).ok());
    struct Case {
        std::string reply;
        std::string error;
    };
    // Method 0 is an error although the proxy accepted something, because the greeting offered
    // only method 2.
    for (const auto& c : std::vector<Case>{
             {bytes({5, 0xFF}), "SOCKS5 proxy refused username/password authentication"},
             {bytes({5, 0}), "SOCKS5 proxy chose unsupported method 0"},
             {bytes({4, 2}), "SOCKS5 proxy sent a malformed method reply"},
             {bytes({5}), "SOCKS5 proxy sent a malformed method reply"},
         }) {
        auto got = check_socks5_method_reply(c.reply);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_TRUE(check_socks5_auth_reply(bytes({1, 0})).ok());
    EXPECT_EQ(check_socks5_auth_reply(bytes({1, 1})).error(), "SOCKS5 proxy rejected the credentials");
    // The authentication step has its own version byte, 1, so a reply starting with 5 is malformed
    // here.
    EXPECT_EQ(check_socks5_auth_reply(bytes({5, 0})).error(), "SOCKS5 proxy sent a malformed authentication reply");
}

TEST(Socks5, ConnectReplyLengthsAndExtendedErrors) {
    struct Case {
        std::string head;
        std::size_t length;  // 0: an error is expected
        std::string error;
    };
    // The first five bytes are enough to know the full length: 4 fixed bytes, the address and 2
    // for the port. That gives 4 + 4 + 2 = 10 and 4 + 16 + 2 = 22. For a name the fifth byte is
    // its length, so 9 gives 4 + 1 + 9 + 2 = 16.
    std::vector<Case> cases = {
        {bytes({5, 0, 0, 1, 0}), 10, ""},
        {bytes({5, 0, 0, 4, 0}), 22, ""},
        {bytes({5, 0, 0, 3, 9}), 16, ""},
        {bytes({5, 0, 0, 3, 255}), 262, ""},
        {bytes({5, 0xF0, 0, 1, 0}), 0, "SOCKS5 error 0xF0: onion service descriptor can not be found"},
        {bytes({5, 0xF2, 0, 1, 0}), 0, "SOCKS5 error 0xF2: onion service introduction failed"},
        {bytes({5, 0xF6, 0, 1, 0}), 0, "SOCKS5 error 0xF6: onion service invalid address"},
        {bytes({5, 0xF7, 0, 1, 0}), 0, "SOCKS5 error 0xF7: onion service introduction timed out"},
        {bytes({5, 4, 0, 1, 0}), 0, "SOCKS5 error 0x04: host unreachable"},
        {bytes({5, 0x42, 0, 1, 0}), 0, "SOCKS5 error 0x42: unknown error"},
        {bytes({5, 0, 0, 7, 0}), 0, "SOCKS5 proxy sent unknown address type 7"},
        {bytes({4, 0, 0, 1, 0}), 0, "SOCKS5 proxy sent a malformed connect reply"},
        {bytes({5, 0, 0, 1}), 0, "SOCKS5 proxy sent a malformed connect reply"},
    };
    for (const auto& c : cases) {
        auto got = socks5_connect_reply_length(c.head);
        if (c.length != 0) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, c.length);
        } else {
            ASSERT_FALSE(got.ok()) << c.error;
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace quorl::tor
