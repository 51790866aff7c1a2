// The terminal client as a person uses it: real quorl processes in tmux on the private Tor
// network, read back with capture-pane.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "api/http_client.h"
#include "api/tor_client.h"
#include "data/message.h"
#include "data/proof_of_work.h"
#include "data/scrambled_message.h"
#include "integration/support/fake_onion_node.h"
#include "integration/support/inject_packets.h"
#include "integration/support/onion_address.h"
#include "integration/support/private_node.h"
#include "integration/support/private_tor_network.h"
#include "integration/support/stored_packets.h"
#include "integration/support/process_runner.h"
#include "integration/support/run_on_runtime.h"
#include "integration/support/tmux_session.h"
#include "integration/support/tor_stream_watch.h"
#include "tor/tor_process.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 120s;
constexpr auto kDeliveryTimeout = 120s;
// Low proof of work so posting is quick; above 0, so every post gets a chain link of its own.
constexpr const char* kPowBits = "8";
constexpr const char* kInterfaceOpen = "Input [NORMAL]";
// Wide enough for a whole log line in the Logs pane.
constexpr int kWide = 300;

std::map<std::string, std::string> client_env(const std::string& home, const std::string& tor_config) {
    return {{"HOME", home},
            {"QUORL_TOR_CONFIG", tor_config},
            {"QUORL_POW_BITS", kPowBits},
            {"QUORL_MIN_POW_BITS", kPowBits}};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The start-up lines the client printed before the interface took over the terminal: a line
// for each node discovery asked, the bootstrap address first.
void expect_start_lines(const std::vector<std::string>& lines, bool want_peers, const std::string& bootstrap = "") {
    ASSERT_GE(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Starting TUI..");
    EXPECT_EQ(lines[1], "Started client, discovering peers");
    if (!bootstrap.empty()) {
        EXPECT_EQ(lines[2], "Asking " + bootstrap + " for peers");
    }
    for (std::size_t i = 2; i + 2 < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex("Asking [a-z2-7]{56}\\.onion for peers"))) << lines[i];
    }
    const std::string& found = lines[lines.size() - 2];
    if (want_peers) {
        EXPECT_TRUE(std::regex_match(found, std::regex("Found [1-9][0-9]* peers"))) << found;
    } else {
        EXPECT_TRUE(found == "Found 0 peers" || found.rfind("Failed to get peers: ", 0) == 0) << found;
    }
    EXPECT_EQ(lines.back(), "Discovery over");
}

TEST(ClientTui, UnreachableBootstrapStillOpensTheInterface) {
    const auto& network = PrivateTorNetwork::shared();
    TempHome home;
    const std::string nowhere = random_onion_address();
    TmuxSession client({QUORL_BINARY, "client", "tui", "--bootstrap", nowhere},
                       client_env(home.path(), network.join_config()));
    ASSERT_TRUE(client.wait_for(kInterfaceOpen, kStartTimeout)) << client.screen();
    expect_start_lines(lines_of(client.saved_screen()), false, nowhere);
    // No node is known: every cycle syncs nothing.
    EXPECT_TRUE(client.wait_for("Synced 0 Messages..", 30s)) << client.screen();
    EXPECT_TRUE(fs::is_regular_file(home.quorl_dir() + "/client_storage"));

    client.keys({"q"});
    for (int i = 0; i < 100 && !client.exit_status(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.exit_status(), std::optional<int>(0));
    EXPECT_FALSE(client.alternate_screen_on());
    EXPECT_EQ(wait_no_tor_under(home.path(), 15s), std::vector<pid_t>{});
}

// Waits until every onion service answers over Tor: descriptors take a moment to be published.
void await_reachable(const std::string& tor_config, const std::vector<std::string>& onions) {
    TempHome probe_home;
    ::setenv("QUORL_TOR_CONFIG", tor_config.c_str(), 1);
    run_on_runtime([&]() -> asio::awaitable<void> {
        auto client = co_await api::init_tor_client(probe_home.path());
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (const auto& onion : onions) {
            bool answered = false;
            for (int attempt = 0; attempt < 60 && !answered; ++attempt) {
                try {
                    co_await api::http_get(client, onion, "/peers");
                    answered = true;
                } catch (const std::exception&) {
                }
                if (answered) break;
                pause.expires_after(1s);
                co_await pause.async_wait(asio::use_awaitable);
            }
            EXPECT_TRUE(answered) << onion;
        }
        co_await client->tor->stop();
    });
    ::setenv("QUORL_TOR_CONFIG", probe_home.offline_torrc().c_str(), 1);
}

// Every connect made by the traced quorl process (all its threads), leaving out the tor child:
// strace -ff wrote one file per thread or process, and the child's shows its exec of tor.
std::vector<std::string> own_connects(const std::string& trace_prefix) {
    const std::string own_exec = std::string("execve(\"") + QUORL_BINARY + "\"";
    std::vector<std::string> connects;
    fs::path prefix(trace_prefix);
    for (const auto& entry : fs::directory_iterator(prefix.parent_path())) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix.filename().string() + ".", 0) != 0) continue;
        std::ifstream in(entry.path());
        std::vector<std::string> lines;
        bool tor_child = false;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("execve(", 0) == 0 && line.rfind(own_exec, 0) != 0) tor_child = true;
            if (line.rfind("connect(", 0) == 0) lines.push_back(line);
        }
        if (!tor_child) connects.insert(connects.end(), lines.begin(), lines.end());
    }
    return connects;
}

void post(const TmuxSession& client, const std::string& text) {
    client.keys({"i"});
    client.type("post " + text);
    client.keys({"Enter"});
}

TEST(ClientTui, TwoPeopleTalkThroughTheNetworkAndTheClientMakesNoIpConnection) {
    const auto& network = PrivateTorNetwork::shared();
    const std::string& tor_config = network.join_config();

    // Nodes A - B - C in a line.
    auto nodes = start_private_line(tor_config, 3, kPowBits);
    const PrivateNode& a = nodes[0];
    const PrivateNode& c = nodes[2];
    await_reachable(tor_config, {a.onion, c.onion});
    if (HasFailure()) return;

    // X bootstraps to A, under strace; Y to C.
    TempHome x_home;
    TempHome y_home;
    const std::string trace = x_home.path() + "/connect.trace";
    TmuxSession x({"strace", "-f", "-ff", "-qq", "-e", "trace=connect,execve", "-o", trace, QUORL_BINARY, "client",
                   "tui", "--bootstrap", a.onion},
                  client_env(x_home.path(), tor_config), kWide);
    TmuxSession y({QUORL_BINARY, "client", "tui", "--bootstrap", c.onion}, client_env(y_home.path(), tor_config), kWide);
    ASSERT_TRUE(x.wait_for(kInterfaceOpen, kStartTimeout)) << x.screen();
    ASSERT_TRUE(y.wait_for(kInterfaceOpen, kStartTimeout)) << y.screen();
    expect_start_lines(lines_of(x.saved_screen()), true, a.onion);
    expect_start_lines(lines_of(y.saved_screen()), true, c.onion);
    if (HasFailure()) return;

    // X's tor reports each stream it opens, with its SOCKS credentials and circuit.
    TorStreamWatch x_streams(x_home.quorl_dir() + "/tor_state/control/control.sock");

    auto started = std::chrono::steady_clock::now();
    post(x, "hello from X");
    ASSERT_TRUE(y.wait_for("hello from X", kDeliveryTimeout)) << y.screen();
    auto delivered = std::chrono::steady_clock::now();
    EXPECT_TRUE(x.wait_for("hello from X", 30s)) << x.screen();
    std::cout << "post in X to display in Y: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(delivered - started).count() << " ms\n";

    // The four packets (and every sync) went out on streams of their own credentials, each on a
    // circuit of its own.
    std::set<std::string> circuits;
    std::set<std::pair<std::string, std::string>> credentials;
    std::size_t to_nodes = 0;
    for (const auto& stream : x_streams.streams()) {
        if (!stream.target.ends_with(".onion:80")) continue;
        ++to_nodes;
        circuits.insert(stream.circuit);
        credentials.insert({stream.socks_username, stream.socks_password});
        EXPECT_NE(stream.socks_username, "");
    }
    EXPECT_GE(to_nodes, 4u);
    EXPECT_EQ(circuits.size(), to_nodes);
    EXPECT_EQ(credentials.size(), to_nodes);

    started = std::chrono::steady_clock::now();
    post(y, "hello from Y");
    ASSERT_TRUE(x.wait_for("hello from Y", kDeliveryTimeout)) << x.screen();
    delivered = std::chrono::steady_clock::now();
    std::cout << "post in Y to display in X: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(delivered - started).count() << " ms\n";

    // Every packet was taken: the Logs pane, scrolled to its end.
    x.keys({"l", "End"});
    EXPECT_TRUE(x.wait_for("Message Status: [true, true, true, true]", 5s)) << x.screen();

    for (auto* client : {&x, &y}) client->keys({"q"});
    for (int i = 0; i < 100 && !(x.exit_status() && y.exit_status()); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(x.exit_status(), std::optional<int>(0));
    EXPECT_EQ(y.exit_status(), std::optional<int>(0));

    // The client process itself reached tor only through unix sockets; tor made the outside
    // connections.
    auto connects = own_connects(trace);
    ASSERT_FALSE(connects.empty());
    for (const auto& line : connects) EXPECT_NE(line.find("sa_family=AF_UNIX"), std::string::npos) << line;

    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        auto* node = &*it;
        node->process->signal(SIGTERM);
        EXPECT_TRUE(node->process->wait(30s).has_value());
    }
}

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(ClientTui, AStoppedNodeCostsOneShortAttemptAndARefusedPostKeepsItsText) {
    const auto& network = PrivateTorNetwork::shared();
    const std::string& tor_config = network.join_config();
    auto nodes = start_private_line(tor_config, 2, kPowBits);
    PrivateNode& a = nodes[0];
    PrivateNode& b = nodes[1];
    await_reachable(tor_config, {a.onion, b.onion});
    if (HasFailure()) return;

    // Z stamps less proof of work than the nodes ask, so every packet is refused. X knows both
    // nodes, through A.
    TempHome z_home;
    auto z_env = client_env(z_home.path(), tor_config);
    z_env["QUORL_POW_BITS"] = "4";
    z_env["QUORL_MIN_POW_BITS"] = "4";
    TmuxSession z({QUORL_BINARY, "client", "tui", "--bootstrap", b.onion}, z_env, kWide);
    TempHome x_home;
    TmuxSession x({QUORL_BINARY, "client", "tui", "--bootstrap", a.onion}, client_env(x_home.path(), tor_config),
                  kWide);
    ASSERT_TRUE(z.wait_for(kInterfaceOpen, kStartTimeout)) << z.screen();
    ASSERT_TRUE(x.wait_for(kInterfaceOpen, kStartTimeout)) << x.screen();
    ASSERT_TRUE(x.saved_screen().find("Found 2 peers") != std::string::npos) << x.saved_screen();

    post(z, "too little work");
    EXPECT_TRUE(z.wait_for("Post failed: Rejected packet: insufficient PoW (min_bits=8)", kDeliveryTimeout))
        << z.screen();
    // The text comes back into the input line for another try.
    EXPECT_TRUE(z.wait_for("post too little work", 10s)) << z.screen();
    z.keys({"q"});

    // A stops; X's post and its sync go through B, each paying at most one short attempt at A.
    a.process->signal(SIGTERM);
    ASSERT_TRUE(a.process->wait(30s).has_value());
    const auto started = std::chrono::steady_clock::now();
    post(x, "after A stopped");
    ASSERT_TRUE(x.wait_for("Posting...", 10s)) << x.screen();
    ASSERT_TRUE(x.wait_for("Message Status: [true, true, true, true]", kDeliveryTimeout)) << x.screen();
    const auto posted = ms_since(started);
    ASSERT_TRUE(x.wait_for("after A stopped", kDeliveryTimeout)) << x.screen();
    const auto shown = ms_since(started);
    std::cout << "with node A stopped: post taken after " << posted << " ms, shown through B after " << shown
              << " ms\n";
    // The post went through and the sync that brought it back says so.
    EXPECT_TRUE(x.wait_for("Status: Synced at", 10s)) << x.screen();

    x.keys({"q"});
    for (int i = 0; i < 100 && !(x.exit_status() && z.exit_status()); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(x.exit_status(), std::optional<int>(0));
    EXPECT_EQ(z.exit_status(), std::optional<int>(0));
    b.process->signal(SIGTERM);
    EXPECT_TRUE(b.process->wait(30s).has_value());
}

// A burst: 300 posts (1,200 packets) that the node stores within about a second, more than one
// sync page of the same second, all reach the client's Messages pane, none twice.
TEST(ClientTui, ABurstOfPostsStoredInOneSecondAllReachTheMessagesPane) {
    constexpr int kPosts = 300;
    const auto& network = PrivateTorNetwork::shared();
    const std::string& tor_config = network.join_config();
    auto nodes = start_private_line(tor_config, 1, kPowBits);
    PrivateNode& a = nodes[0];
    await_reachable(tor_config, {a.onion});
    if (HasFailure()) return;

    TempHome x_home;
    TmuxSession x({QUORL_BINARY, "client", "tui", "--bootstrap", a.onion}, client_env(x_home.path(), tor_config),
                  kWide);
    ASSERT_TRUE(x.wait_for(kInterfaceOpen, kStartTimeout)) << x.screen();

    std::vector<data::ScrambledMessage> packets;
    for (int i = 0; i < kPosts; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "burst %03d", i);
        auto message = data::Message::new_public(text);
        message.proof_of_work = data::find_proof_of_work(static_cast<std::uint8_t>(std::atoi(kPowBits))).value();
        for (const auto& packet : data::split_message(message)) packets.push_back(packet);
    }
    inject_packets(a.port, packets);
    const std::string storage = a.home->quorl_dir() + "/node_storage";
    std::size_t stored = 0;
    for (int i = 0; i < 100 && stored < packets.size(); ++i) {
        std::this_thread::sleep_for(100ms);
        stored = stored_packet_count(storage);
    }
    ASSERT_EQ(stored, packets.size());

    const std::string all = "Messages (" + std::to_string(kPosts) + " total)";
    ASSERT_TRUE(x.wait_for(all, kDeliveryTimeout)) << x.screen();
    EXPECT_NE(x.screen().find("burst "), std::string::npos) << x.screen();
    // Later syncs add nothing: every packet came once.
    std::this_thread::sleep_for(10s);
    EXPECT_NE(x.screen().find(all), std::string::npos) << x.screen();

    x.keys({"q"});
    for (int i = 0; i < 100 && !x.exit_status(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(x.exit_status(), std::optional<int>(0));
    a.process->signal(SIGTERM);
    EXPECT_TRUE(a.process->wait(30s).has_value());
}

// A node lists a clearnet host and a text of escape sequences among its peers, next to its own
// onion address. The client's tor is never asked for the host, the sequences never reach the
// terminal (not its title, not its screen, not the bytes written to it, not the log on
// standard error), and the client goes on syncing with the node.
TEST(ClientTui, AHostilePeerListNeitherLeavesTorNorReachesTheTerminal) {
    const auto& network = PrivateTorNetwork::shared();
    const std::string& tor_config = network.join_config();
    const std::string hostile = "\x1b]0;owned\x07\x1b[2J";
    const std::string hostile_json = R"(\u001b]0;owned\u0007\u001b[2J)";
    FakeOnionNode node(tor_config, [&](const std::string& self) {
        return R"({"peers":[{"addr":"","listening_addr":null,"onion_address":"example.com"},)"
               R"({"addr":"","listening_addr":null,"onion_address":")" +
               hostile_json + R"("},{"addr":"","listening_addr":null,"onion_address":")" + self + R"("}]})";
    });
    const std::string own = node.onion();
    await_reachable(tor_config, {own});
    if (HasFailure()) return;

    TempHome x_home;
    const std::string errors = x_home.path() + "/stderr.log";
    auto env = client_env(x_home.path(), tor_config);
    env["QUORL_LOG"] = "info";
    TmuxSession x({"sh", "-c", "exec \"$@\" 2>\"$0\"", errors, QUORL_BINARY, "client", "tui", "--bootstrap", own},
                  env, kWide);
    // The watch starts with the client's tor, before discovery asks the node anything.
    std::unique_ptr<TorStreamWatch> streams;
    const std::string control = x_home.quorl_dir() + "/tor_state/control/control.sock";
    for (int i = 0; i < 600 && !streams; ++i) {
        try {
            if (fs::exists(control)) streams = std::make_unique<TorStreamWatch>(control);
        } catch (const std::exception&) {
        }
        if (!streams) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(streams) << "no control socket at " << control;
    ASSERT_TRUE(x.wait_for(kInterfaceOpen, kStartTimeout)) << x.screen();
    const auto start_lines = lines_of(x.saved_screen());
    expect_start_lines(start_lines, true, own);
    for (const auto& line : start_lines) EXPECT_EQ(line.find("Asking example.com"), std::string::npos) << line;

    // Syncs keep going to the node, and to nothing else.
    bool synced = false;
    for (int i = 0; i < 300 && !synced; ++i) {
        for (const auto& target : streams->targets()) synced = synced || target == own + ":80";
        if (!synced) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(synced) << "no stream to the node was seen";
    std::this_thread::sleep_for(6s);  // one more sync cycle
    for (const auto& target : streams->targets()) {
        EXPECT_EQ(target.find("example.com"), std::string::npos) << target;
        EXPECT_EQ(target.find("owned"), std::string::npos) << target;
        // Besides tor's own directory fetches from relays ("<ip>.$<fingerprint>.exit:<port>"),
        // only onion services.
        if (target.find(".exit:") == std::string::npos) {
            EXPECT_TRUE(target.ends_with(".onion:80")) << target;
        }
    }

    // Nothing hostile reached the terminal: its title, its screens and every byte written to it.
    const std::string title = x.pane_title();
    EXPECT_EQ(title.find("owned"), std::string::npos) << title;
    const std::string raw = x.raw_output();
    EXPECT_FALSE(raw.empty());
    EXPECT_EQ(raw.find("\x1b]"), std::string::npos);  // no operating-system command at all
    EXPECT_EQ(raw.find('\x07'), std::string::npos);
    EXPECT_EQ(raw.find(hostile), std::string::npos);
    EXPECT_TRUE(x.alternate_screen_on());
    EXPECT_NE(x.screen().find(kInterfaceOpen), std::string::npos) << x.screen();
    // The dropped entries are named, made inert, in the log on standard error.
    std::ifstream in(errors, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("that are not onion addresses"), std::string::npos) << log;
    EXPECT_NE(log.find("example.com"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find('\x07'), std::string::npos) << log;

    x.keys({"q"});
    for (int i = 0; i < 100 && !x.exit_status(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(x.exit_status(), std::optional<int>(0));
}

}  // namespace
}  // namespace quorl::testing
