// What relaying costs on the wire: five nodes in a full mesh, every link through a counting
// relay on loopback, so that the bytes counted are everything the nodes send each other (TLS
// included).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cstdio>

#include "network/links/outgoing_link.h"
#include "network/relay/intake.h"
#include "network/relay/link_relay.h"
#include "network/tls/tls_config.h"
#include "network/node_harness.h"
#include "support/run_async.h"

namespace quorl::network::testing {
namespace {

using tcp = asio::ip::tcp;

// Forwards every connection it accepts to 127.0.0.1:target and counts the bytes both ways.
class CountingRelay {
public:
    explicit CountingRelay(std::uint16_t target) : state_(std::make_shared<State>()) {
        state_->target = target;
        state_->acceptor.open(tcp::v4());
        // Port 0 lets the system choose a free port, so five relays can listen side by side. The
        // chosen number is read back below, which works only once bind has succeeded.
        state_->acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
        state_->acceptor.listen();
        port_ = state_->acceptor.local_endpoint().port();
        // The coroutine gets its own shared_ptr to the state, not a pointer to the relay, so its
        // frame stays valid even if it finishes after the relay is gone.
        asio::co_spawn(state_->strand, accept_loop(state_), asio::detached);
    }
    ~CountingRelay() {
        // The acceptor and sockets are used by coroutines on the strand, so they are closed there
        // too. Closing makes pending operations complete with an error, which ends the loops. The
        // wait covers the closing, not the coroutines' exit, and would never return if the
        // destructor ran on this strand.
        auto done = asio::post(state_->strand, asio::use_future([state = state_] {
            boost::system::error_code ec;
            state->acceptor.close(ec);
            for (auto& socket : state->sockets) socket->close(ec);
        }));
        done.wait();
    }
    std::uint16_t port() const { return port_; }
    std::uint64_t bytes() const { return state_->bytes.load(); }

private:
    // Shared by the relay object and its coroutines; whichever lets go last frees it.
    struct State {
        // Must stay declared before the acceptor, whose initializer uses it.
        asio::strand<asio::io_context::executor_type> strand = asio::make_strand(runtime::io());
        tcp::acceptor acceptor{strand};
        std::uint16_t target = 0;
        // Both ends of each forwarded connection, kept for the destructor to close. Entries stay
        // after their pumps end.
        std::vector<std::shared_ptr<tcp::socket>> sockets;
        // Atomic because the test thread reads it while pumps add to it on the strand.
        std::atomic<std::uint64_t> bytes{0};
    };

    // Copies one direction until a read or write fails; each connection runs two pumps with the
    // sockets swapped. The pointers are taken by value so that the coroutine frame keeps the
    // sockets alive.
    static asio::awaitable<void> pump(std::shared_ptr<State> state, std::shared_ptr<tcp::socket> from,
                                      std::shared_ptr<tcp::socket> to) {
        std::array<char, 16384> buffer{};
        for (;;) {
            auto [error, n] = co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (error) break;
            // Counted on reading only, so a forwarded byte adds one to the total, not two.
            state->bytes.fetch_add(n);
            // Completes only when all n bytes are written or an error occurs, so the next read
            // cannot overwrite unsent data.
            auto [werror, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                                                                asio::as_tuple(asio::use_awaitable));
            if (werror) break;
        }
        boost::system::error_code ec;
        // Passes on the end of the stream while the opposite pump can still deliver. The error is
        // ignored because the socket may already be closed.
        to->shutdown(tcp::socket::shutdown_send, ec);
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
        for (;;) {
            auto in = std::make_shared<tcp::socket>(state->strand);
            auto [error] = co_await state->acceptor.async_accept(*in, asio::as_tuple(asio::use_awaitable));
            // Closing the acceptor in the destructor lands here and ends the loop.
            if (error) co_return;
            auto out = std::make_shared<tcp::socket>(state->strand);
            auto [cerror] = co_await out->async_connect({asio::ip::make_address("127.0.0.1"), state->target},
                                                        asio::as_tuple(asio::use_awaitable));
            // Leaving this iteration drops the last reference to the accepted socket, which closes
            // it, and the relay goes on accepting.
            if (cerror) continue;
            state->sockets.push_back(in);
            state->sockets.push_back(out);
            asio::co_spawn(state->strand, pump(state, in, out), asio::detached);
            asio::co_spawn(state->strand, pump(state, out, in), asio::detached);
        }
    }

    std::shared_ptr<State> state_;
    // A copy, so that port() needn't touch the acceptor, which belongs to the strand.
    std::uint16_t port_ = 0;
};

// Bytes the five nodes send each other per packet, against the least possible: the packet's
// 577 bytes once to each other node. Between Quorl nodes a packet crosses most links as a seed
// and reaches each node once; nodes that speak only JSON push every packet in full on every link.
TEST(MeshBytes, RelayingCostsLittleMoreThanEachNodeReceivingEachPacketOnce) {
    constexpr int kNodes = 5;
    constexpr std::uint32_t kPackets = 200;
    // 577 * 4 = 2308 bytes per packet.
    constexpr double kMinimum = 577.0 * (kNodes - 1);
    struct Case {
        const char* name;
        bool features;
        double limit;  // ratio to the minimum that must not be reached (0: only reported)
    };
    const std::vector<Case> cases = {
        {"Quorl nodes", true, 1.5},
        {"JSON-only nodes", false, 0},
    };
    // Runs on across the cases, so the second case submits other packet numbers than the first.
    std::uint32_t next = 10'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<TestNode>> nodes;
        for (int i = 0; i < kNodes; ++i) {
            nodes.push_back(std::make_unique<TestNode>(100, kMaxOutgoingQueueBytes, kServerHandshakeTimeout, std::nullopt,
                                                       LinkTimeouts{}, kMaxHandshakesPerAddress, [&](NodeSettings& s) {
                                                           if (!c.features) s.features.reset();
                                                       }));
        }
        std::vector<std::unique_ptr<CountingRelay>> relays;
        for (auto& node : nodes) relays.push_back(std::make_unique<CountingRelay>(node->port()));
        for (int i = 0; i < kNodes; ++i) {
            // Starting at i + 1 links each pair once: 10 links for 5 nodes. Node j dials the relay
            // of node i, so a link passes through exactly one relay and the sum over relays counts
            // it once.
            for (int j = i + 1; j < kNodes; ++j) {
                spawn_persistent_connection(runtime::io().get_executor(), {asio::ip::make_address("127.0.0.1"), relays[i]->port()},
                                            PersistentLinkSettings{client_tls_config(), nodes[j]->port(),
                                                                   nodes[j]->server->link_context(), nullptr});
            }
        }
        ASSERT_TRUE(eventually([&] {
            return std::all_of(nodes.begin(), nodes.end(), [](auto& n) { return n->server->peers()->links().size() == kNodes - 1; });
        }));
        std::this_thread::sleep_for(500ms);  // the links' opening exchanges are not relaying
        auto total = [&] {
            std::uint64_t sum = 0;
            for (auto& r : relays) sum += r->bytes();
            return sum;
        };
        // The baseline takes the handshakes and opening exchanges out of the result.
        const std::uint64_t before = total();
        for (std::uint32_t n = 0; n < kPackets; ++n) {
            // Submissions rotate over the nodes, 40 packets each, so the figure does not depend on
            // a single origin.
            auto& node = nodes[n % kNodes];
            auto result = quorl::testing::run_async(
                submit_to_intake(node->server->intake(), make_packet(next++), IntakeSource::Submit));
            ASSERT_EQ(result.outcome, IntakeOutcome::Stored);
        }
        ASSERT_TRUE(eventually([&] {
            return std::all_of(nodes.begin(), nodes.end(), [&](auto& n) { return n->stored_seeds().size() == kPackets; });
        }, 30s));
        std::this_thread::sleep_for(kAnnounceDelayMax + 500ms);  // the last announcements
        const double per_packet = static_cast<double>(total() - before) / kPackets;
        // For example, 3462 bytes per packet gives 3462 / 2308 = 1.5, which already fails the
        // first case's limit.
        const double ratio = per_packet / kMinimum;
        std::printf("[ MeshBytes ] %s: %.0f bytes per packet between 5 nodes, %.2f times the minimum of %.0f\n", c.name,
                    per_packet, ratio, kMinimum);
        // Separate keys, because recording a key again within one test replaces its earlier value.
        RecordProperty(c.features ? "quorl_ratio" : "json_ratio", std::to_string(ratio));
        if (c.limit > 0) {
            EXPECT_LT(ratio, c.limit);
        }
        // Relays go first, cutting the links while the nodes they forward to still exist.
        relays.clear();
        nodes.clear();
    }
}

}  // namespace
}  // namespace quorl::network::testing
