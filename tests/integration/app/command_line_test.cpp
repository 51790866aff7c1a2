/*
 * Starts the program with many argument lists and checks what the command line accepts, refuses
 * and prints. Most tests go through run_quorl, which collects the exit status and both output
 * streams; the last one builds its own launch because it must run as another user. A temporary
 * home shows whether a run had side effects: after a refusal or a help text, the program's
 * directory must not exist.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "integration/support/process_runner.h"

namespace quorl::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct RunResult {
    // -1 when the process gave no exit status.
    int status;
    std::string out;
    std::string err;
};

RunResult run_quorl(const TempHome& home, std::vector<std::string> args) {
    Process quorl(ProcessOptions::quorl(home.path(), std::move(args)));
    auto status = quorl.wait(30s);
    // The failure has to be recorded here: the -1 returned below would satisfy callers that only
    // expect a status other than 0.
    EXPECT_TRUE(status.has_value());
    return {status.value_or(-1), quorl.out(), quorl.err()};
}

TEST(CommandLine, MissingSubcommandsPrintUsageAndRunNothing) {
    // The first element names its type because a bare {} would leave the list's element type
    // undeduced.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"client"}}) {
        TempHome home;
        RunResult run = run_quorl(home, args);
        EXPECT_NE(run.status, 0);
        // The usage text may come on either stream.
        EXPECT_NE((run.out + run.err).find("Usage:"), std::string::npos) << run.out << run.err;
        EXPECT_FALSE(fs::exists(home.quorl_dir()));
    }
}

TEST(CommandLine, ValueRangesAreCheckedByTheParser) {
    struct Case {
        std::vector<std::string> args;
        // Whether the arguments get past the parser; every accepted case here is a `client host`
        // run.
        bool accepted;
    };
    // The refused values sit outside a range or have the wrong form: 70000 is above the highest
    // TCP port 65535, and 18446744073709551616 is 2^64, one more than 64 bits can hold. The port
    // of `client host` has other bounds than that of `node`: 32767 and -5 pass, 40000 does not.
    const Case cases[] = {
        {{"node", "--port", "70000"}, false},
        {{"node", "--port", "-1"}, false},
        {{"node", "--max-client-peers", "-3"}, false},
        {{"node", "--max-client-peers", "65"}, false},  // above the ceiling of 64
        {{"node", "--max-client-peers", "18446744073709551616"}, false},
        {{"node", "--port", "0x10"}, false},
        {{"node", "--listen-address", "localhost"}, false},
        {{"node", "--listen-address", "127.0.0.256"}, false},
        {{"client", "host", "--port", "40000"}, false},
        {{"client", "host", "--port", "-5"}, true},
        {{"client", "host"}, true},
        {{"client", "host", "-l", "127.0.0.1", "-p", "32767"}, true},
        {{"client", "tui"}, false},
        {{"client", "connect"}, false},
        {{"client", "unknown"}, false},
    };
    for (const auto& c : cases) {
        TempHome home;
        RunResult run = run_quorl(home, c.args);
        // Only a label, so that a failure names the arguments it came from.
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        if (c.accepted) {
            EXPECT_EQ(run.status, 0) << joined << run.err;
            // The role's single line shows that the values were accepted and the role was reached.
            EXPECT_EQ(run.out, "Hosting API\n") << joined;
        } else {
            EXPECT_NE(run.status, 0) << joined;
            EXPECT_NE(run.status, 1) << joined << ": refused by the parser, not by a role";
            EXPECT_FALSE(fs::exists(home.quorl_dir())) << joined;
        }
    }
}

// The parser lets this address through and the role turns it down, hence status 1 and a message on
// standard output, where a parser refusal gives a status other than 0 and 1.
TEST(CommandLine, OnionCheckOfClientConnect) {
    TempHome home;
    RunResult run = run_quorl(home, {"client", "connect", "example.com"});
    EXPECT_EQ(run.status, 1);  // a failed check
    EXPECT_EQ(run.out,
              "Testing Tor connection to bootstrap node: example.com\n"
              "Error: Bootstrap address must be a .onion address\n");
    EXPECT_FALSE(fs::exists(home.quorl_dir()));
}

// What an operator reads first: every command says what it does, options say what they are
// and their defaults, and --version names the program's version.
TEST(CommandLine, HelpDescribesEveryCommandAndOptionAndVersionPrintsIt) {
    TempHome home;
    RunResult version = run_quorl(home, {"--version"});
    EXPECT_EQ(version.status, 0);
    // regex_match must cover the whole output, so an extra line or a suffix after the third number
    // fails.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("quorl [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
    const struct {
        std::vector<std::string> command;
        std::vector<std::string> texts;
    } cases[] = {
        {{}, {"node ", "Run a node", "client ", "Client roles", "--version"}},
        {{"node"},
         {"TCP port for peer links", "port in the config file, 7337", "~/.quorl/node_config.toml",
          "IP:PORT of another node's peer port", "Maximum number of peers to connect to", "=10", "=0.0.0.0"}},
        {{"client"}, {"connect ", "Test that a node's onion service answers", "host ", "tui ", "full-screen"}},
        {{"client", "connect"}, {"The node's onion address"}},
        {{"client", "tui"}, {"Onion address of a node"}},
    };
    // The empty command stands for the top-level help.
    for (const auto& c : cases) {
        std::vector<std::string> args = c.command;
        args.push_back("--help");
        RunResult run = run_quorl(home, args);
        EXPECT_EQ(run.status, 0);
        for (const auto& text : c.texts) EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
    // All runs above shared this home, so one check covers them.
    EXPECT_FALSE(fs::exists(home.quorl_dir()));
}

// Whether any user may run the binary: every directory on its path and the file itself.
bool runnable_by_others(const fs::path& binary) {
    // Climbs from the file towards the root, which is left out: for /a/b/quorl it tests quorl, b
    // and a. On a directory the execute bit is the right to pass through it.
    for (fs::path p = binary; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none) return false;
    }
    return true;
}

TEST(CommandLine, NoHomeDirectoryEndsTheRoleWithTheQuotedError) {
    // An account-less user id with HOME removed: neither source gives a home directory.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unused user id";
    // User 54321 could not start the binary in a private tree, and the test would fail for a
    // reason unrelated to the home directory.
    if (!runnable_by_others(QUORL_BINARY)) GTEST_SKIP() << "the build tree is private to its owner";
    TempHome home;
    ProcessOptions options;
    options.home = home.path();
    options.binary = "/usr/bin/setpriv";
    // A chain of launches whose order matters: setpriv needs root to switch the user and group
    // ids, then env removes HOME, and only then does the node start.
    options.args = {"--reuid=54321", "--regid=54321", "--clear-groups", "/usr/bin/env", "-u", "HOME",
                    QUORL_BINARY, "node"};
    Process quorl(options);
    ASSERT_EQ(quorl.wait(30s), 1) << quorl.out() << quorl.err();
    EXPECT_EQ(quorl.err(), "Error: \"Could not find home directory\"\n");
}

}  // namespace
}  // namespace quorl::testing
