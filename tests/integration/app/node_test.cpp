/*
 * Runs the real program as a node in child processes and judges it from outside: by its output,
 * exit code, files, sockets and stored packets. Each test gives every node its own temporary home,
 * so that configuration, certificates and storage are shared only where a test restarts a node in
 * the same home. A test waits for the ready line before it looks at a running node, then ends the
 * node through a common helper that also checks that no tor process stays behind. Tests of failing
 * starts wait for exit code 1 instead and compare the error text. Whatever may happen after the
 * ready line is polled with a limit.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/database.h"
#include "data/message.h"
#include "data/scrambled_message.h"
#include "integration/support/free_port.h"
#include "integration/support/process_runner.h"
#include "integration/support/run_on_runtime.h"
#include "integration/support/stored_packets.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Also the limit for a node that is expected to fail: it must have exited by then.
constexpr auto kStartTimeout = 60s;
constexpr auto kTorGone = 15s;
constexpr const char* kRunning = "Node client running with peer discovery";

// A file that cannot be opened reads as an empty string, so a comparison with known text fails
// instead of throwing.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps the lines that equal a wanted one in full, in the order of the output and with repeats.
// Comparing the result with a list thus checks the order and also that no wanted line was printed
// twice.
std::vector<std::string> lines_containing(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& wanted) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        for (const auto& w : wanted) {
            if (line == w) found.push_back(line);
        }
    }
    return found;
}

// Stops a node the way an operator does and checks that its tor went with it.
void interrupt(Process& node, const TempHome& home) {
    node.signal(SIGTERM);
    // A failed ASSERT returns from this helper only: the tor check is skipped, but the calling
    // test runs on.
    ASSERT_TRUE(node.wait(30s).has_value());
    EXPECT_EQ(wait_no_tor_under(home.path(), kTorGone), std::vector<pid_t>{});
}

// Starts a node twice in one home, with a different port option each time. The first run must
// create the files, and the second must leave the certificate and the configuration as they were.
TEST(Node, FirstRunCreatesEveryFileAndSecondRunReusesThem) {
    TempHome home;
    const std::string dir = home.quorl_dir();
    std::uint16_t port = free_port();
    {
        Process node(ProcessOptions::quorl(home.path(), {"node", "--port", std::to_string(port)}));
        ASSERT_TRUE(node.wait_for_output(kRunning, kStartTimeout)) << node.out() << node.err();
        auto order = lines_containing(node.out_lines(),
                                      {"Database Initialized", "Discovering peers from seed nodes...",
                                       "No peers found, running in standalone mode", kRunning});
        // The database must be ready before discovery starts, and with no peers the node must
        // still reach its ready line.
        EXPECT_EQ(order, (std::vector<std::string>{"Database Initialized",
                                                   "Discovering peers from seed nodes...",
                                                   "No peers found, running in standalone mode",
                                                   kRunning}));
        EXPECT_TRUE(accepts_connections(port));
        interrupt(node, home);
    }
    // The file holds the default port 7337 although this run was given another one: the option
    // applies to the run and is not saved.
    EXPECT_EQ(slurp(dir + "/node_config.toml"),
              "port = 7337\nmax_peers = 100\ncert_dir = \"" + dir + "/certs\"\n");
    for (const char* file : {"node_storage", "certs/cert.pem", "certs/key.pem", "seed_nodes.txt"}) {
        EXPECT_TRUE(fs::is_regular_file(dir + "/" + file)) << file;
    }
    struct stat key_stat {};
    ASSERT_EQ(::stat((dir + "/certs/key.pem").c_str(), &key_stat), 0);
    // The mask drops the file type bits that st_mode also carries. What remains must be 0600: the
    // private key is readable and writable by its owner alone.
    EXPECT_EQ(key_stat.st_mode & 0777, 0600u);

    // Both files are read between the runs, so the comparison at the end shows what the second run
    // did to them.
    const std::string certificate = slurp(dir + "/certs/cert.pem");
    const std::string config = slurp(dir + "/node_config.toml");
    std::uint16_t other_port = free_port();
    {
        Process node(ProcessOptions::quorl(home.path(), {"node", "-p", std::to_string(other_port)}));
        ASSERT_TRUE(node.wait_for_output(kRunning, kStartTimeout)) << node.out() << node.err();
        EXPECT_TRUE(accepts_connections(other_port));
        interrupt(node, home);
    }
    EXPECT_EQ(slurp(dir + "/certs/cert.pem"), certificate);
    EXPECT_EQ(slurp(dir + "/node_config.toml"), config);  // the port override left the file alone
}

// Goes through four starts in one home, from a broken configuration to a dead seed. The first
// three must end with exit code 1, the last must keep running. The order matters, since each step
// changes the files that the next one finds.
TEST(Node, ConfigurationAndBootstrapFailuresEndTheRole) {
    TempHome home;
    const std::string dir = home.quorl_dir();
    fs::create_directories(dir);
    const std::string broken = "port = 7337\ncert_dir = \"" + dir + "/certs\"\n";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // node starts.
    std::ofstream(dir + "/node_config.toml") << broken;
    {
        Process node(ProcessOptions::quorl(home.path(), {"node"}));
        ASSERT_EQ(node.wait(kStartTimeout), 1) << node.out();
        EXPECT_EQ(node.err(), "Error: missing field `max_peers`\n");
        // A configuration that is refused must stay as the operator wrote it, not be replaced with
        // defaults.
        EXPECT_EQ(slurp(dir + "/node_config.toml"), broken);
    }
    // Left in place, the broken file would stop the next starts before they reached the bootstrap
    // address.
    fs::remove(dir + "/node_config.toml");

    std::uint16_t port = free_port();
    {
        // A bootstrap address must be an IP address with a port; a host name is refused as bad
        // syntax.
        Process node(ProcessOptions::quorl(
            home.path(), {"node", "--port", std::to_string(port), "--bootstrap", "node.example:7337"}));
        ASSERT_EQ(node.wait(kStartTimeout), 1) << node.out();
        EXPECT_EQ(node.err(),
                  "Error: \"Invalid bootstrap address 'node.example:7337': invalid socket address syntax\"\n");
    }
    // Nothing listens on a port that was just found free, so a connection to it is refused at once
    // instead of timing out.
    std::uint16_t dead = free_port();
    const std::string dead_address = "127.0.0.1:" + std::to_string(dead);
    {
        Process node(ProcessOptions::quorl(
            home.path(), {"node", "--port", std::to_string(port), "--bootstrap", dead_address}));
        ASSERT_EQ(node.wait(kStartTimeout), 1) << node.out();
        EXPECT_EQ(node.err(), "Error: Connection refused (os error 111)\n");
        EXPECT_NE(node.out().find("Using bootstrap node: " + dead_address + "\n"), std::string::npos);
        // This start fails only when it connects, so the test also makes sure that no tor outlives
        // the failed node.
        EXPECT_EQ(wait_no_tor_under(home.path(), kTorGone), std::vector<pid_t>{});
    }
    // The same dead peer in the seed list only leaves the node standalone.
    std::ofstream(dir + "/seed_nodes.txt") << dead_address << ":dead.onion\n";
    {
        Process node(ProcessOptions::quorl(home.path(), {"node", "--port", std::to_string(port)}));
        ASSERT_TRUE(node.wait_for_output(kRunning, kStartTimeout)) << node.out() << node.err();
        EXPECT_NE(node.out().find("Peer discovery failed: Connection refused (os error 111), running in "
                                  "standalone mode\n"),
                  std::string::npos)
            << node.out();
        EXPECT_FALSE(node.wait(1s).has_value());  // still running
        interrupt(node, home);
    }
}

// A node that joins late catches up from the node it connects to: the accepting side offers
// what it stored, so packets flow towards the newcomer too.
TEST(Node, ANodeThatConnectsLaterReceivesWhatItsPeerStored) {
    TempHome a_home;
    TempHome d_home;
    std::filesystem::create_directories(a_home.quorl_dir());
    // The packets are kept so that their number can be compared with the newcomer's store at the
    // end.
    const auto packets = data::split_message(data::Message::new_public("stored before you came"));
    // Node a's store is filled before a starts, so the packets are old stock when d connects and
    // are not passed on as new arrivals.
    run_on_runtime([&]() -> asio::awaitable<void> {
        auto db = co_await data::Database::open_instance(a_home.quorl_dir() + "/node_storage");
        for (const auto& packet : packets) EXPECT_TRUE(co_await db->store_packet(packet));
    });

    std::uint16_t a_port = free_port();
    auto a_options = ProcessOptions::quorl(a_home.path(), {"node", "--port", std::to_string(a_port)});
    a_options.env["QUORL_MIN_POW_BITS"] = "0";
    Process a(a_options);
    ASSERT_TRUE(a.wait_for_output(kRunning, kStartTimeout)) << a.out() << a.err();

    // Only d is told about a. Node a gets no address for d, so the link between them is the one d
    // opens.
    auto d_options = ProcessOptions::quorl(
        d_home.path(), {"node", "--port", std::to_string(free_port()), "--bootstrap", "127.0.0.1:" + std::to_string(a_port)});
    d_options.env["QUORL_MIN_POW_BITS"] = "0";
    Process d(d_options);
    ASSERT_TRUE(d.wait_for_output(kRunning, kStartTimeout)) << d.out() << d.err();
    const std::string d_storage = d_home.quorl_dir() + "/node_storage";
    bool caught_up = false;
    for (int attempt = 0; attempt < 100 && !caught_up; ++attempt) {
        // The newcomer's home is new and nothing else is put into its store, so equal counts mean
        // that the whole message has arrived. The loop allows about 10 s.
        caught_up = stored_packet_count(d_storage) == packets.size();
        if (!caught_up) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(caught_up) << stored_packet_count(d_storage);
    interrupt(d, d_home);
    interrupt(a, a_home);
}

// The local addresses ("0100007F" is 127.0.0.1, "00000000" every interface) of the TCP sockets
// listening on `port`, from /proc/net/tcp.
std::vector<std::string> listening_on(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::vector<std::string> found;
    char hex_port[8];
    // The table writes ports as four uppercase hex digits, so 7337 is looked for as 1CA9.
    std::snprintf(hex_port, sizeof hex_port, "%04X", port);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is a listening socket; connections on the same port have other states. The
        // heading line drops out here too, as its fourth word is no such state. The size check
        // keeps the substr offset from wrapping below zero.
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == hex_port) {
            // Cuts off the colon and the four port digits: 0100007F:1CA9 gives 0100007F.
            found.push_back(local.substr(0, local.size() - 5));
        }
    }
    return found;
}

// Starts one node with the listen address option and one without, and reads from the kernel's
// socket table where each is bound. A connection test alone could not tell them apart, since both
// accept connections on loopback.
TEST(Node, TheListenAddressOptionNarrowsThePeerListenerAndTheDefaultIsEveryInterface) {
    struct Case {
        std::vector<std::string> extra;
        std::string bound;
    };
    for (const Case& c : {Case{{"--listen-address", "127.0.0.1"}, "0100007F"}, Case{{}, "00000000"}}) {
        SCOPED_TRACE(c.bound);
        TempHome home;
        std::uint16_t port = free_port();
        std::vector<std::string> args{"node", "--port", std::to_string(port)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Process node(ProcessOptions::quorl(home.path(), args));
        ASSERT_TRUE(node.wait_for_output(kRunning, kStartTimeout)) << node.out() << node.err();
        bool listening = false;
        // The ready line does not have to mean that the listener is up, so the table is polled for
        // up to about 10 s.
        for (int i = 0; i < 100 && !listening; ++i) {
            listening = !listening_on(port).empty();
            if (!listening) std::this_thread::sleep_for(100ms);
        }
        // Comparing the whole list also rules out a second listener on the same port at another
        // address.
        EXPECT_EQ(listening_on(port), std::vector<std::string>{c.bound});
        EXPECT_TRUE(accepts_connections(port));
        interrupt(node, home);
    }
}

// A node that cannot do its job says why, with the address, and exits 1: scripts and service
// managers see the failure.
TEST(Node, ASecondNodeOnTheSamePortReportsTheServerErrorWithItsAddressAndExitsOne) {
    // With separate homes the two nodes share nothing but the port, so the port must be what stops
    // the second one.
    TempHome first_home;
    TempHome second_home;
    std::uint16_t port = free_port();
    Process first(ProcessOptions::quorl(first_home.path(), {"node", "--port", std::to_string(port)}));
    ASSERT_TRUE(first.wait_for_output(kRunning, kStartTimeout)) << first.err();
    // The first node must hold the port before the second starts; otherwise the second could win
    // it and the wrong node would fail.
    EXPECT_TRUE(first.wait_for_output("Listening for peers on 0.0.0.0:" + std::to_string(port), kStartTimeout))
        << first.out();
    Process second(ProcessOptions::quorl(second_home.path(), {"node", "--port", std::to_string(port)}));
    ASSERT_EQ(second.wait(kStartTimeout), 1) << second.err();
    const std::string reason = "cannot listen on 0.0.0.0:" + std::to_string(port) + ": Address already in use (os error 98)";
    auto lines = second.out_lines();
    // Calling back() on an empty vector is undefined, so the test stops here if there was no
    // output.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Node server error: " + reason) << second.out();
    // The node must not claim to listen when its bind has failed.
    EXPECT_EQ(second.out().find("Listening for peers"), std::string::npos) << second.out();
    EXPECT_NE(second.err().find("Error: " + reason + "\n"), std::string::npos) << second.err();
    EXPECT_EQ(wait_no_tor_under(second_home.path(), kTorGone), std::vector<pid_t>{});
    interrupt(first, first_home);
}

// Without a working tor the node keeps serving its peers but says, at every attempt, that no
// client can reach it, and tries again.
TEST(Node, ANodeWithoutTorSaysSoAtEveryAttemptAndKeepsTrying) {
    // Two ways for tor to fail: the binary does not exist, or tor cannot bootstrap because its
    // network is disabled. The node must treat both alike, so the same checks run for each.
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        std::string reason;  // in the line after "Tor server error: "
    } cases[] = {
        {"tor missing", {{"QUORL_TOR_BINARY", "/nonexistent/tor"}}, "No such file or directory"},
        {"network disabled", {}, "Tor cannot bootstrap: DisableNetwork is set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const std::uint16_t port = free_port();
        auto options = ProcessOptions::quorl(home.path(), {"node", "--port", std::to_string(port)});
        // This replaces the whole map instead of adding to it; the second case leaves it empty.
        options.env = c.env;
        Process node(options);
        ASSERT_TRUE(node.wait_for_output(kRunning, kStartTimeout)) << node.err();
        // The first retry comes 10 s after the first failure.
        const auto deadline = std::chrono::steady_clock::now() + 40s;
        // Counts the retry notices printed so far. The first failure already announces attempt 2,
        // so two notices mean two failures, the second about 10 s after the first.
        auto attempts = [&] {
            std::size_t n = 0;
            for (std::size_t at = node.err().find("(attempt "); at != std::string::npos;
                 at = node.err().find("(attempt ", at + 1)) {
                ++n;
            }
            return n;
        };
        while (attempts() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
        // One copy of the output serves the checks below, so they all judge the same text while
        // the node keeps writing.
        const std::string err = node.err();
        // The pattern ties the reason to the line that starts with the error: the first group
        // accepts only a line start, and [^\n]* cannot run on into the next line.
        EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)Tor server error: [^\n]*" + c.reason))) << err;
        EXPECT_NE(err.find("No onion service: no client can reach this node. Trying again in 10 s (attempt 2)"),
                  std::string::npos)
            << err;
        // The wait grows from 10 s to 20 s after the second failure, so a constant delay would
        // fail here.
        EXPECT_NE(err.find("Trying again in 20 s (attempt 3)"), std::string::npos) << err;
        // A zero wait only asks whether the process has ended, and no value means that it still
        // runs.
        EXPECT_FALSE(node.wait(0ms).has_value()) << "the node keeps serving its peers";
        EXPECT_TRUE(accepts_connections(port));
        interrupt(node, home);
    }
}

}  // namespace
}  // namespace quorl::testing
