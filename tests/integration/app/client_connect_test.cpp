/*
 * Runs the real program as `client connect` in a temporary home and checks its exit status, its
 * exact output, the files it leaves and that its tor process goes away. The tests cover different
 * points of failure: an address refused at once, an unusable home, a tor that cannot bootstrap, an
 * onion address that does not answer, and a signal during bootstrap.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "integration/support/onion_address.h"
#include "integration/support/private_tor_network.h"
#include "integration/support/process_runner.h"

namespace quorl::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The long limit is for runs that must wait for tor to report an outcome; the other waits use 30
// seconds.
constexpr auto kRunTimeout = 120s;
// Grace period for tor to disappear once the client itself has ended.
constexpr auto kTorGone = 15s;

// Every failed test of a node exits 1, so that scripts and monitoring can tell; the lines
// printed stay as they were.
TEST(ClientConnect, NonOnionAddressPrintsTwoLinesTouchesNothingAndExitsOne) {
    // "abc.onion.com" holds ".onion" without ending in it, so looking for the text anywhere in the
    // address would not be enough.
    for (std::string address : {"example.com", "abc.onion.com", "", "127.0.0.1:80"}) {
        // A new home for each address, so that the check for the directory speaks of this run
        // alone.
        TempHome home;
        Process quorl(ProcessOptions::quorl(home.path(), {"client", "connect", address}));
        // wait returns an optional, and an empty one is unequal to 1, so a run with no exit status
        // fails here too.
        ASSERT_EQ(quorl.wait(30s), 1) << address << quorl.err();
        EXPECT_EQ(quorl.out(), "Testing Tor connection to bootstrap node: " + address +
                                   "\nError: Bootstrap address must be a .onion address\n");
        EXPECT_EQ(quorl.err(), "");
        EXPECT_FALSE(fs::exists(home.quorl_dir())) << address;
    }
}

TEST(ClientConnect, FreshHomeIsCreatedBeforeTheDatabaseAndTorFailureExitsOne) {
    TempHome home;
    std::string address = random_onion_address();
    Process quorl(ProcessOptions::quorl(home.path(), {"client", "connect", address}));
    ASSERT_EQ(quorl.wait(kRunTimeout), 1) << quorl.err();
    EXPECT_EQ(quorl.err(), "");  // the reason is the line on standard output
    EXPECT_EQ(quorl.out_lines(), (std::vector<std::string>{"Testing Tor connection to bootstrap node: " + address,
                                                           "Tor cannot bootstrap: DisableNetwork is set"}));
    // The run failed, yet the storage file and both tor directories must be there: they are set up
    // before tor's failure ends the client.
    EXPECT_TRUE(fs::is_regular_file(home.quorl_dir() + "/client_storage"));
    EXPECT_TRUE(fs::is_directory(home.quorl_dir() + "/tor_state"));
    EXPECT_TRUE(fs::is_directory(home.quorl_dir() + "/tor_cache"));
    EXPECT_EQ(wait_no_tor_under(home.path(), kTorGone), std::vector<pid_t>{});
}

TEST(ClientConnect, UnusableHomeEndsWithAnError) {
    TempHome home;
    // A regular file takes the place of the directory, so using it as one fails with ENOTDIR,
    // error 20 on Linux. The unnamed stream closes at the end of the statement, before the client
    // starts.
    std::ofstream(home.quorl_dir()) << "a file where the directory belongs";
    Process quorl(ProcessOptions::quorl(home.path(), {"client", "connect", random_onion_address()}));
    ASSERT_EQ(quorl.wait(30s), 1);
    EXPECT_EQ(quorl.err(), "Error: Not a directory (os error 20)\n");  // as the other roles show it
    EXPECT_EQ(quorl.out_lines().size(), 1u) << quorl.out();
}

TEST(ClientConnect, DeadOnionPrintsAddressColonErrorAndExitsOne) {
    const auto& network = PrivateTorNetwork::shared();
    TempHome home;
    // Tor itself comes up through the private network's configuration; the address is random, so
    // no service is expected behind it.
    std::string address = random_onion_address();
    Process quorl(ProcessOptions::quorl(home.path(), {"client", "connect", address}, network.join_config()));
    ASSERT_EQ(quorl.wait(kRunTimeout), 1) << quorl.err();
    auto lines = quorl.out_lines();
    // Must stop the test on a mismatch, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 3u) << quorl.out() << quorl.err();
    EXPECT_EQ(lines[0], "Testing Tor connection to bootstrap node: " + address);
    EXPECT_EQ(lines[1], "Tor client initialized successfully");
    std::string prefix = address + ": Failed to connect to " + address + ": SOCKS5 error 0xF";
    // rfind from position 0 can match only at the start, which makes this a prefix test; whatever
    // follows "0xF" may vary.
    EXPECT_EQ(lines[2].rfind(prefix, 0), 0u) << lines[2];
    EXPECT_EQ(wait_no_tor_under(home.path(), kTorGone), std::vector<pid_t>{});
}

TEST(ClientConnect, NoTorOutlivesAnInterruptedClient) {
    // A network whose only authority does not exist: tor keeps bootstrapping, never online.
    TempHome home;
    std::string torrc = home.path() + "/nowhere.torrc";
    std::ofstream(torrc) << "TestingTorNetwork 1\n"
                            "DirAuthority nowhere orport=9 no-v2 v3ident=0000000000000000000000000000000000000000 "
                            "127.0.0.1:9 1111111111111111111111111111111111111111\n";
    // Both rounds share one home, so the closing check that no tor is left also matters to the
    // next round: its wait for tor to start would otherwise find the old process.
    for (int signo : {SIGINT, SIGTERM}) {
        Process quorl(ProcessOptions::quorl(home.path(), {"client", "connect", random_onion_address()}, torrc));
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (tor_processes_under(home.path()).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(tor_processes_under(home.path()).empty()) << "tor never started: " << quorl.err();
        // Let tor and the control connection settle so that ownership has been taken.
        std::this_thread::sleep_for(500ms);
        quorl.signal(signo);
        // Any exit status will do here; what counts is that the client ends in time.
        ASSERT_TRUE(quorl.wait(30s).has_value());
        EXPECT_EQ(wait_no_tor_under(home.path(), kTorGone), std::vector<pid_t>{}) << "signal " << signo;
    }
}

}  // namespace
}  // namespace quorl::testing
