/*
 * Exercises the node's config text in both directions: format_node_config writes it,
 * parse_node_config reads it back or throws Error, and unknown_node_config_keys lists the keys the
 * parser passes over. The tests fix the exact output, the defaults of the two optional store
 * bounds, and the refusals. Most are tables whose rows differ from a valid file in one respect, so
 * a failure points at one rule.
 */
#include "app/node_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
    // Here x belongs to the [section] table, so the required keys have to stand before that header
    // to count as top-level.
    auto config = parse_node_config(
        "cert_dir = '/c'\nextra = true\nmax_peers = 5\nport = 9000\n[section]\nx = 1\n");
    EXPECT_EQ(config, (NodeConfig{9000, 5, "/c"}));
}

// Unknown keys still load, and are named so that a misspelt key is noticed; a valid file names none.
TEST(NodeConfig, NamesTheKeysItDoesNotKnow) {
    const struct {
        std::string text;
        std::vector<std::string> unknown;
    } cases[] = {
        {"port = 1\nmax_peers = 2\ncert_dir = \"/c\"\nretention_days = 3\nmax_storage_mb = 4\n", {}},
        {"portt = 5\nport = 1\nmax_peers = 2\ncert_dir = \"/c\"\n", {"portt"}},
        {"cert_dir = '/c'\nextra = true\nmax_peers = 5\nport = 9000\n[section]\nx = 1\n", {"extra", "section"}},
        {"port = [\n", {}},  // does not parse: the parse error is the one reported
    };
    for (const auto& c : cases) {
        std::vector<std::string> unknown = unknown_node_config_keys(c.text);
        // Sorting keeps the test independent of the order in which the keys are returned; the
        // expected lists must therefore be written in sorted order.
        std::sort(unknown.begin(), unknown.end());
        EXPECT_EQ(unknown, c.unknown) << c.text;
    }
    // The misspelt portt = 5 does not leak into the result: port stays 1.
    EXPECT_EQ(parse_node_config(cases[1].text), (NodeConfig{1, 2, "/c"}));
}

// The store's bounds are optional keys: absent, they take their defaults; a new file does not
// write them.
TEST(NodeConfig, StoreBoundsDefaultWhenAbsentAndReadWhenGiven) {
    const std::string base = "port = 1\nmax_peers = 2\ncert_dir = \"/c\"\n";
    // Zero is a value of its own and is kept as given; only an absent key gives 30 or 2048.
    const struct {
        std::string extra;
        std::uint64_t retention_days;
        std::uint64_t max_storage_mb;
    } cases[] = {
        {"", 30, 2048},
        {"retention_days = 0\n", 0, 2048},
        {"max_storage_mb = 16\n", 30, 16},
        {"retention_days = 7\nmax_storage_mb = 0\n", 7, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        const NodeConfig config = parse_node_config(base + c.extra);
        EXPECT_EQ(config.retention_days, c.retention_days);
        EXPECT_EQ(config.max_storage_mb, c.max_storage_mb);
    }
    NodeConfig bounded{1, 2, "/c", 7, 16};
    // The bounds 7 and 16 are dropped from the text, so reading it back would give the defaults,
    // not these values.
    EXPECT_EQ(format_node_config(bounded), base);
    EXPECT_EQ(default_node_config().retention_days, 30u);
    EXPECT_EQ(default_node_config().max_storage_mb, 2048u);
    // The last value is 2^40 + 1. It fits a 64-bit integer, so it is refused for its size and not
    // because it cannot be read.
    for (const char* bad : {"retention_days = -1\n", "retention_days = 1.5\n", "max_storage_mb = \"16\"\n",
                            "max_storage_mb = 1099511627777\n"}) {
        EXPECT_THROW(parse_node_config(base + bad), Error) << bad;
    }
}

TEST(NodeConfig, RefusesMissingWrongTypedAndOutOfRangeValues) {
    struct Case {
        const char* text;
        const char* error_part;
    };
    // Apart from the syntax error in the last row, each text has one fault, so the message must
    // name that key. 7337.0 is refused although it is a whole number, and 10001 is the first value
    // past the ceiling of 10000.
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
            // Syntax errors and bad values alike must arrive as the System kind.
            EXPECT_EQ(e.kind(), Error::Kind::System);
            EXPECT_NE(e.message().find(c.error_part), std::string::npos)
                << c.text << " -> " << e.message();
        }
    }
}

}  // namespace
}  // namespace quorl::app
