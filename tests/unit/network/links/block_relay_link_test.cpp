// A block-relay link carries packets only: the node that dialled it neither asks for, takes in
// nor gives addresses over it, and never names its peer to anyone else. A full-relay link in the
// same script shows what the test would see otherwise.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "network/links/outgoing_link.h"
#include "network/node_harness.h"
#include "network/peers/address_book.h"
#include "util/unix_time.h"

namespace quorl::network::testing {
namespace {

asio::ip::tcp::endpoint block_relay_endpoint(const std::string& text) { return *parse_socket_address(text).endpoint; }

// The far end of an outgoing link: accepts one TLS connection on its own loopback host,
// records every frame and sends what the test tells it to.
class ScriptedRemote {
public:
    explicit ScriptedRemote(const std::string& host)
        : guard_(asio::make_work_guard(io_)), acceptor_(io_, {asio::ip::make_address(host), 0}) {
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ScriptedRemote() {
        asio::post(io_, [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            if (stream_) stream_->lowest_layer().close(ec);
        });
        guard_.reset();
        thread_.join();
    }
    asio::ip::tcp::endpoint address() const { return acceptor_.local_endpoint(); }
    bool connected() const {
        std::lock_guard lock(mutex_);
        return stream_ != nullptr;
    }
    void send(const wire::NetworkMessage& message) {
        auto frame = std::make_shared<std::string>(wire::encode_frame(message));
        asio::post(io_, asio::use_future([this, frame] {
                       boost::system::error_code ec;
                       asio::write(*stream_, asio::buffer(*frame), ec);
                   }))
            .get();
    }
    std::vector<wire::NetworkMessage> messages() const {
        std::lock_guard lock(mutex_);
        std::vector<wire::NetworkMessage> out;
        for (const auto& f : frames_) {
            auto m = wire::decode_network_message(f);
            if (m.ok()) out.push_back(std::move(m.value()));
        }
        return out;
    }
    template <typename T>
    std::vector<T> received() const {
        std::vector<T> out;
        for (const auto& m : messages()) {
            auto* client = std::get_if<wire::Client>(&m);
            if (auto* t = client ? std::get_if<T>(&client->message) : nullptr) out.push_back(*t);
        }
        return out;
    }
    // Sends a Ping and waits for its Pong: the node has handled everything sent before it.
    bool barrier() {
        const auto before = received<wire::Pong>().size();
        send(wire::Client{wire::Ping{}});
        return eventually([&] { return received<wire::Pong>().size() > before; });
    }

private:
    asio::awaitable<void> serve() {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto stream = std::make_shared<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket),
                                                                                  *server_tls_config(shared_identity()));
        auto [hs] = co_await stream->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (hs) co_return;
        {
            std::lock_guard lock(mutex_);
            stream_ = stream;
        }
        for (;;) {
            FrameRead read = co_await read_frame(*stream);
            auto* body = std::get_if<FrameBody>(&read);
            if (body == nullptr) co_return;
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(body->bytes));
        }
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::shared_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream_;
    std::vector<std::string> frames_;
};

std::vector<asio::ip::tcp::endpoint> addresses_in_lists(const std::vector<wire::PeerList>& lists) {
    std::vector<asio::ip::tcp::endpoint> out;
    for (const auto& l : lists) out.insert(out.end(), l.peers.begin(), l.peers.end());
    return out;
}

bool lists_address(const std::vector<asio::ip::tcp::endpoint>& list, const asio::ip::tcp::endpoint& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
}

TEST(BlockRelayLink, NeverLearnsOrGivesAddresses) {
    struct Case {
        OutgoingKind kind;
        bool addresses_flow;  // the full-relay control: everything below happens
    };
    for (const Case c : {Case{OutgoingKind::BlockRelay, false}, Case{OutgoingKind::FullRelay, true}}) {
        SCOPED_TRACE(c.addresses_flow ? "full-relay" : "block-relay");
        auto book = std::make_shared<AddressBook>(AddressBook::Key{});
        TestNode node{100, kMaxOutgoingQueueBytes, kServerHandshakeTimeout, std::nullopt, {}, kMaxHandshakesPerAddress,
                      [&](NodeSettings& settings) { settings.address_book = book; }};
        ScriptedRemote remote("127.0.7.1");
        const auto known = block_relay_endpoint("198.51.100.20:7337");  // in the book: what an answer would list
        const auto told = block_relay_endpoint("198.51.100.21:7337");   // what the remote names
        const auto source = block_relay_endpoint("203.0.113.1:7337");
        // The known address is a tried one, so that the remote's new-table slot (its port is the
        // kernel's pick) can never collide with it.
        book->mark_good(known, unix_seconds_now());
        ASSERT_TRUE(book->add(remote.address(), source));  // a peer the node knows, as a chooser would pick it
        node.server->link_context().onion_address->set("ournode.onion");

        PersistentLinkSettings settings{client_tls_config(), node.port(), node.server->link_context(), nullptr, c.kind};
        ASSERT_TRUE(spawn_persistent_connection(runtime::io().get_executor(), remote.address(), settings));
        ASSERT_TRUE(eventually([&] { return remote.connected() && node.server->peers()->size() == 1; }));
        remote.send(wire::Client{wire::AnnounceListeningPort{7555}});
        remote.send(wire::Client{wire::AnnounceOnionAddress{"theirs.onion"}});
        remote.send(wire::Client{wire::PeerList{{told}}});
        remote.send(wire::Client{wire::RequestPeers{}});
        ASSERT_TRUE(remote.barrier());

        // What the node sent the remote: its port, onion address, a request and an answer
        // naming what it knows, or nothing of the sort.
        EXPECT_EQ(remote.received<wire::AnnounceListeningPort>().size(), c.addresses_flow ? 1u : 0u);
        EXPECT_EQ(remote.received<wire::AnnounceOnionAddress>().size(), c.addresses_flow ? 1u : 0u);
        EXPECT_EQ(remote.received<wire::RequestPeers>().size(), c.addresses_flow ? 1u : 0u);
        const auto answers = remote.received<wire::PeerList>();
        ASSERT_EQ(answers.size(), 1u);  // a block-relay link's asker still gets an answer: an empty one
        EXPECT_EQ(lists_address(answers[0].peers, known), c.addresses_flow);
        // What it took in from the remote.
        EXPECT_EQ(book->find(told).has_value(), c.addresses_flow);
        const auto entries = node.server->peers()->snapshot();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].onion_address.has_value(), c.addresses_flow);
        EXPECT_EQ(entries[0].listening_addr.has_value(), c.addresses_flow);

        // Packets cross it both ways, as on any link.
        const auto in = make_packet(7001 + static_cast<std::uint32_t>(c.addresses_flow));
        remote.send(wire::Scrambled{in});
        EXPECT_TRUE(eventually([&] {
            auto seeds = node.stored_seeds();
            return std::count(seeds.begin(), seeds.end(), in.packet_seed) == 1;
        }));
        const auto out = make_packet(7101 + static_cast<std::uint32_t>(c.addresses_flow));
        TestPeer injector(node.port(), true, 0, true, "127.0.5.1");
        injector.send(wire::Scrambled{out});
        EXPECT_TRUE(eventually([&] {
            for (const auto& m : remote.messages()) {
                auto* s = std::get_if<wire::Scrambled>(&m);
                if (s != nullptr && s->packet.packet_seed == out.packet_seed) return true;
            }
            return false;
        }));

        // What another peer is told: never the block-relay peer, though the book knows it.
        TestPeer asker(node.port(), true, 0, true, "127.0.4.1");
        asker.send(wire::Client{wire::RequestPeers{}});
        ASSERT_TRUE(asker.barrier());
        std::vector<wire::PeerList> lists;
        for (const auto& m : asker.messages()) {
            auto* client = std::get_if<wire::Client>(&m);
            if (auto* l = client ? std::get_if<wire::PeerList>(&client->message) : nullptr) lists.push_back(*l);
        }
        const auto given = addresses_in_lists(lists);
        EXPECT_TRUE(lists_address(given, known));
        EXPECT_EQ(lists_address(given, remote.address()), c.addresses_flow);
        // Nor the live links, for a node without a book.
        const auto live = node.server->peers()->listening_addrs_except(asker.local());
        EXPECT_EQ(lists_address(live, remote.address()), c.addresses_flow);
    }
}

}  // namespace
}  // namespace quorl::network::testing
