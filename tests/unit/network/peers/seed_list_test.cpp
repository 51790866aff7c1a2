/*
 * Checks how seed node text becomes a list of entries, first on strings passed to
 * parse_seed_nodes, then on files on disk through load_seed_nodes. The parser tests compare both
 * the returned nodes and the captured log, since a dropped line shows only there. A LogCapture has
 * to exist before the call it observes. The file tests share a fixture that gives each a private
 * directory path, and they run the asynchronous loader to completion with run_async.
 */
#include "network/peers/seed_list.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log_capture.h"
#include "support/run_async.h"
#include "util/error.h"
#include "util/socket_address.h"

namespace quorl::network {
namespace {

namespace fs = std::filesystem;
using quorl::testing::LogCapture;
using quorl::testing::run_async;

TEST(SeedList, LineGrammar) {
    struct Case {
        const char* line;
        const char* address;  // nullptr: no entry
        const char* onion;
        const char* warning;  // expected WARN text, or nullptr for a silent skip
    };
    const Case cases[] = {
        {"  192.0.2.10:7337:abc.onion  ", "192.0.2.10:7337", "abc.onion", nullptr},
        {"192.0.2.10:7337", nullptr, nullptr, "Invalid seed node line format '192.0.2.10:7337'"},
        {"192.0.2.10:7337:", "192.0.2.10:7337", "", nullptr},
        {"192.0.2.10 :7337:abc.onion", nullptr, nullptr,
         "Failed to parse seed node address '192.0.2.10 :7337': invalid socket address syntax"},
        {"192.0.2.10:7337:abc:def:ghi", "192.0.2.10:7337", "abc:def:ghi", nullptr},
        {"192.0.2.10:70000:abc.onion", nullptr, nullptr,
         "Failed to parse seed node address '192.0.2.10:70000': invalid socket address syntax"},
        {"seed.example:7337:abc.onion", nullptr, nullptr,
         "Failed to parse seed node address 'seed.example:7337': invalid socket address syntax"},
        {"   # 10.0.0.1:1:x.onion", nullptr, nullptr, nullptr},
        {"", nullptr, nullptr, nullptr},
        {"\t \t", nullptr, nullptr, nullptr},
        {"10.0.0.1:1:x.onion\r", "10.0.0.1:1", "x.onion", nullptr},
    };
    for (const auto& c : cases) {
        // A fresh capture per row keeps an earlier row's warning from matching here or breaking
        // the check for silence.
        LogCapture capture(log::kNetworkDiscovery);
        auto nodes = parse_seed_nodes(c.line);
        if (c.address) {
            ASSERT_EQ(nodes.size(), 1u) << c.line;
            EXPECT_EQ(format_socket_address(nodes[0].addr), c.address);
            EXPECT_EQ(nodes[0].onion_address, c.onion);
        } else {
            EXPECT_TRUE(nodes.empty()) << c.line;
        }
        if (c.warning) {
            EXPECT_TRUE(capture.contains(spdlog::level::warn, c.warning)) << c.line;
        } else {
            // Accepted lines have to be silent too, not just comments and blank lines.
            EXPECT_TRUE(capture.events().empty()) << c.line;
        }
    }
}

TEST(SeedList, RefusesAnAddressWithANulInside) {
    using namespace std::string_literals;
    LogCapture capture(log::kNetworkDiscovery);
    auto nodes = parse_seed_nodes("10.0.0.5\0junk:80:abc.onion\n"s);
    EXPECT_TRUE(nodes.empty());
    EXPECT_TRUE(capture.contains(
        spdlog::level::warn,
        "Failed to parse seed node address '10.0.0.5\0junk:80': invalid socket address syntax"s));
}

TEST(SeedList, ReadsABoundedNumberOfSeedsAndWarnsOnce) {
    std::string text;
    for (std::size_t i = 0; i < kMaxSeedNodes + 500; ++i) {
        text += fmt::format("10.{}.{}.1:7337:x.onion\n", i / 256, i % 256);
    }
    LogCapture capture(log::kNetworkDiscovery);
    auto nodes = parse_seed_nodes(text);
    ASSERT_EQ(nodes.size(), kMaxSeedNodes);
    // The last node has index kMaxSeedNodes - 1: the list keeps the head of the text and drops the
    // tail.
    EXPECT_EQ(format_socket_address(nodes.back().addr),
              fmt::format("10.{}.{}.1:7337", (kMaxSeedNodes - 1) / 256, (kMaxSeedNodes - 1) % 256));
    EXPECT_EQ(capture.events().size(), 1u);
    EXPECT_TRUE(capture.contains(spdlog::level::warn,
                                 fmt::format("Seed node list holds more than {} nodes, ignoring the rest", kMaxSeedNodes)));
}

TEST(SeedList, KeepsFileOrderDuplicatesAndCrlfLines) {
    auto nodes = parse_seed_nodes(
        "127.0.0.1:1:a.onion\r\nbad line\r\n127.0.0.1:2:b.onion\r\n127.0.0.1:1:a.onion\n");
    ASSERT_EQ(nodes.size(), 3u);
    // Equality here also proves that the carriage return did not end up in the onion address.
    EXPECT_EQ(nodes[0].onion_address, "a.onion");
    EXPECT_EQ(nodes[1].addr.port(), 2);
    EXPECT_EQ(nodes[2], nodes[0]);
}

class SeedFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test processes running at the same time out of
        // each other's directory.
        dir_ = fs::temp_directory_path() /
               ("quorl-seed-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run may have left. The directory is not created here, because the
        // missing-file test needs it absent.
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(SeedFile, MissingFileIsCreatedWithTheDefaultsAndYieldsNothing) {
    auto path = (dir_ / "nested" / "seed_nodes.txt").string();
    LogCapture capture(log::kNetworkDiscovery);
    auto nodes = run_async(load_seed_nodes(path));
    EXPECT_TRUE(nodes.empty());
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string written = buffer.str();
    EXPECT_EQ(written, kDefaultSeedNodesFile);
    // Pins the default text itself, as the comparison above would still pass if the constant
    // changed.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 8);
    // Comparing the whole list fixes the order and shows that parsing the defaults logs no
    // warning.
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  "Seed nodes file not found at " + path + ", creating default",
                  "Created default seed nodes file at " + path,
                  "Loaded 0 seed nodes from " + path,
              }));
}

TEST_F(SeedFile, ExistingFileIsReadAndLeftAlone) {
    fs::create_directories(dir_);
    auto path = (dir_ / "seed_nodes.txt").string();
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // loader opens the file.
    std::ofstream(path) << "127.0.0.1:7337:x.onion\n";
    auto nodes = run_async(load_seed_nodes(path));
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].addr.port(), 7337);
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "127.0.0.1:7337:x.onion");
}

TEST_F(SeedFile, InvalidUtf8AndUnreadableFilesAreErrors) {
    fs::create_directories(dir_);
    auto path = (dir_ / "seed_nodes.txt").string();
    // The byte 0xff never occurs in UTF-8. It sits in the onion part of an otherwise well-formed
    // line, so the whole load has to fail instead of one line being skipped.
    std::ofstream(path, std::ios::binary) << "127.0.0.1:1:\xff\xfe\n";
    EXPECT_THROW(run_async(load_seed_nodes(path)), quorl::Error);
    // A directory where the file should be cannot be read.
    auto dir_path = (dir_ / "as_dir").string();
    fs::create_directories(dir_path);
    EXPECT_THROW(run_async(load_seed_nodes(dir_path)), quorl::Error);
}

}  // namespace
}  // namespace quorl::network
