// Real nodes on loopback, each with an offline tor: how they find each other and stay linked.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "data/database.h"
#include "data/message.h"
#include "data/scrambled_message.h"
#include "integration/support/free_port.h"
#include "integration/support/inject_packets.h"
#include "integration/support/loopback_host.h"
#include "integration/support/stored_packets.h"
#include "integration/support/process_runner.h"
#include "integration/support/run_on_runtime.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 60s;
constexpr const char* kRunning = "Node client running with peer discovery";

struct Node {
    std::unique_ptr<TempHome> home = std::make_unique<TempHome>();
    std::uint16_t port = free_port();
    // A host of its own: the nodes must not look like one host on many ports to each other.
    std::string host = next_loopback_host();
    std::unique_ptr<Process> process;

    std::string address() const { return host + ":" + std::to_string(port); }
    std::string storage() const { return home->quorl_dir() + "/node_storage"; }

    // Starts `quorl node` with its log on standard error; returns once it says it runs.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"node", "--port", std::to_string(port), "--listen-address", host};
        args.insert(args.end(), extra.begin(), extra.end());
        auto options = ProcessOptions::quorl(home->path(), args);
        options.env["QUORL_MIN_POW_BITS"] = "0";
        options.env["QUORL_LOG"] = "debug";
        process = std::make_unique<Process>(options);
        ASSERT_TRUE(process->wait_for_output(kRunning, kStartTimeout)) << process->out() << process->err();
    }
    void stop() {
        if (!process) return;
        process->signal(SIGTERM);
        EXPECT_TRUE(process->wait(30s).has_value());
        EXPECT_EQ(wait_no_tor_under(home->path(), 15s), std::vector<pid_t>{});
        process.reset();
    }
    bool logged(const std::string& text, std::chrono::milliseconds limit = 20s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (process->err().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return process->err().find(text) != std::string::npos;
    }
};

bool eventually_stored(const Node& node, std::size_t count, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stored_packet_count(node.storage()) == count) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Puts the packets of one message into a node's database before the node starts.
void store_before_start(const Node& node, std::span<const data::ScrambledMessage> packets) {
    std::filesystem::create_directories(node.home->quorl_dir());
    run_on_runtime([&]() -> asio::awaitable<void> {
        auto db = co_await data::Database::open_instance(node.storage());
        for (const auto& packet : packets) EXPECT_TRUE(co_await db->store_packet(packet));
    });
}

// A node that holds recent packets still tells newcomers its peers: E, bootstrapped to C, learns
// D (which bootstrapped to C earlier) and links to it, and catches up on C's packets.
TEST(PeerNetwork, ANewcomerLearnsThePeersOfANodeWithRecentPackets) {
    Node c, d, e;
    const auto packets = data::split_message(data::Message::new_public("stored at C"));
    store_before_start(c, packets);
    c.start();
    if (HasFatalFailure()) return;
    d.start({"--bootstrap", c.address()});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(d.logged("Established persistent connection to " + c.address())) << d.process->err();
    ASSERT_TRUE(eventually_stored(d, packets.size()));

    e.start({"--bootstrap", c.address()});
    if (HasFatalFailure()) return;
    EXPECT_TRUE(e.logged("Received 1 peers from " + c.address())) << e.process->err();
    EXPECT_TRUE(e.logged("Established persistent connection to " + d.address())) << e.process->err();
    EXPECT_TRUE(e.logged("Established persistent connection to " + c.address())) << e.process->err();
    EXPECT_EQ(e.process->err().find("Failed to get peers"), std::string::npos) << e.process->err();
    EXPECT_TRUE(eventually_stored(e, packets.size()));
    for (auto* node : {&e, &d, &c}) node->stop();
}

void inject(const Node& node, std::span<const data::ScrambledMessage> packets) { inject_packets(node.port, packets, node.host); }

// A node whose only outgoing link drops links to another node it knows: C, bootstrapped to B
// and allowed one outgoing link, has A in its seed list; once B stops, C links to A and a
// packet handed to A reaches C.
TEST(PeerNetwork, ANodeWhoseLinkDropsLinksToAnotherItKnows) {
    Node a, b, c;
    a.start();
    if (HasFatalFailure()) return;
    b.start();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(c.home->quorl_dir());
    std::ofstream(c.home->quorl_dir() + "/seed_nodes.txt") << a.address() << ":\n";
    c.start({"--bootstrap", b.address(), "--max-client-peers", "1"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(c.logged("Established persistent connection to " + b.address())) << c.process->err();
    // One link is all C wants: it does not dial A while B is there.
    std::this_thread::sleep_for(6s);
    ASSERT_EQ(c.process->err().find("Connecting persistently to " + a.address()), std::string::npos);

    b.stop();
    EXPECT_TRUE(c.logged("Established persistent connection to " + a.address(), 30s)) << c.process->err();
    const auto packets = data::split_message(data::Message::new_public("after the heal"));
    inject(a, packets);
    EXPECT_TRUE(eventually_stored(c, packets.size()));
    for (auto* node : {&c, &a}) node->stop();
}

// A small sparse network under churn: seven nodes with two outgoing links each, each bootstrapped
// to an earlier one. The two oldest stop and one of the rest restarts with no bootstrap and no
// seed, from what it remembers; a packet handed to the newest node still reaches every live one.
TEST(PeerNetwork, ASparseNetworkHealsAfterItsOldestStopAndAnotherRestarts) {
    constexpr int kNodes = 7;
    std::vector<Node> nodes(kNodes);
    nodes[0].start({"--max-client-peers", "2"});
    if (HasFatalFailure()) return;
    for (int i = 1; i < kNodes; ++i) {
        nodes[i].start({"--max-client-peers", "2", "--bootstrap", nodes[(i - 1) / 2].address()});
        if (HasFatalFailure()) return;
    }
    // Long enough for every node to fill its links and write its address book.
    std::this_thread::sleep_for(10s);
    nodes[0].stop();
    nodes[1].stop();
    Node& restarted = nodes[3];
    restarted.stop();
    restarted.start({"--max-client-peers", "2"});
    if (HasFatalFailure()) return;
    EXPECT_TRUE(restarted.logged("Established persistent connection to", 30s)) << restarted.process->err();

    const auto packets = data::split_message(data::Message::new_public("after the churn"));
    inject(nodes[kNodes - 1], packets);
    for (int i = 2; i < kNodes; ++i) {
        EXPECT_TRUE(eventually_stored(nodes[i], packets.size(), 60s)) << "node " << i << "\n" << nodes[i].process->err();
    }
    for (int i = kNodes - 1; i >= 2; --i) nodes[i].stop();
}

}  // namespace
}  // namespace quorl::testing
