#include "app/node_config.h"

#include <gtest/gtest.h>

#include "util/error.h"

namespace quorl::app {
namespace {

TEST(NodeConfig, WritesOneLinePerKeyInOrderAndReadsItBack) {
    NodeConfig config{7337, 100, "/home/alice/.quorl/certs"};
    std::string text = format_node_config(config);
    EXPECT_EQ(text, "port = 7337\nmax_peers = 100\ncert_dir = \"/home/alice/.quorl/certs\"\n");
    EXPECT_EQ(parse_node_config(text), config);
    // Quotes, backslashes and non-ASCII in the path survive the round trip.
    NodeConfig odd{1, 2, "/home/a \"b\"\\c/\xC3\xA9 '/certs"};
    EXPECT_EQ(parse_node_config(format_node_config(odd)), odd);
}

TEST(NodeConfig, AcceptsAnyOrderAndIgnoresUnknownKeys) {
    auto config = parse_node_config(
        "cert_dir = '/c'\nextra = true\nmax_peers = 5\nport = 9000\n[section]\nx = 1\n");
    EXPECT_EQ(config, (NodeConfig{9000, 5, "/c"}));
}

TEST(NodeConfig, RefusesMissingWrongTypedAndOutOfRangeValues) {
    struct Case {
        const char* text;
        const char* error_part;
    };
    const Case cases[] = {
        {"port = 7337\ncert_dir = \"/c\"\n", "missing field `max_peers`"},
        {"max_peers = 1\ncert_dir = \"/c\"\n", "missing field `port`"},
        {"port = 7337\nmax_peers = 1\n", "missing field `cert_dir`"},
        {"port = 7337.0\nmax_peers = 1\ncert_dir = \"/c\"\n", "`port`"},
        {"port = 70000\nmax_peers = 1\ncert_dir = \"/c\"\n", "`port`"},
        {"port = -1\nmax_peers = 1\ncert_dir = \"/c\"\n", "`port`"},
        {"port = 1\nmax_peers = -1\ncert_dir = \"/c\"\n", "`max_peers`"},
        {"port = 1\nmax_peers = 10001\ncert_dir = \"/c\"\n", "invalid value for `max_peers`: 10001 is above the ceiling of 10000 peers"},
        {"port = 1\nmax_peers = 1\ncert_dir = 5\n", "`cert_dir`"},
        {"port = \"7337\"\nmax_peers = 1\ncert_dir = \"/c\"\n", "`port`"},
        {"port = = 1\n", "TOML parse error"},
    };
    for (const auto& c : cases) {
        try {
            parse_node_config(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), Error::Kind::System);
            EXPECT_NE(e.message().find(c.error_part), std::string::npos)
                << c.text << " -> " << e.message();
        }
    }
}

}  // namespace
}  // namespace quorl::app
