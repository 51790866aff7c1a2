// A node whose address book names an anchor dials it as a block-relay link: over that link it
// says nothing about addresses and takes none in, and when asked for its peers it never names
// that peer, though its book knows it. A real node linked through the bootstrap is the control:
// it is named.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/free_port.h"
#include "integration/support/loopback_host.h"
#include "integration/support/process_runner.h"
#include "integration/support/run_on_runtime.h"
#include "network/peers/discovery.h"
#include "network/tls/tls_config.h"
#include "network/tls/tls_identity.h"
#include "network/wire/frame.h"
#include "network/wire/wire_decode.h"
#include "network/wire/wire_encode.h"
#include "util/socket_address.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;
namespace wire = network::wire;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kRunning = "Node client running with peer discovery";

std::shared_ptr<asio::ssl::context> fake_peer_tls() {
    static std::shared_ptr<asio::ssl::context> context = [] {
        auto dir = std::filesystem::temp_directory_path() / ("quorl-block-relay-certs-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto identity = network::load_or_generate_identity_blocking(dir.string());
        std::filesystem::remove_all(dir);
        return network::server_tls_config(identity);
    }();
    return context;
}

// A stand-in node the tested node dials: on link-up it names its listening port, an onion
// address and a few addresses of its own choice, pings, and answers pings; it records the
// client messages it receives. Runs on a thread of its own, blocking.
class AddressPushingPeer {
public:
    AddressPushingPeer(const std::string& host, std::vector<tcp::endpoint> pushed)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address(host), 0)), pushed_(std::move(pushed)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~AddressPushingPeer() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            if (stream_) ::shutdown(stream_->lowest_layer().native_handle(), SHUT_RDWR);
        }
        thread_.join();
    }
    tcp::endpoint address() const { return acceptor_.local_endpoint(); }
    bool answered() const { return answered_; }
    std::vector<wire::ClientMessage> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void serve() {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        {
            std::lock_guard lock(mutex_);
            stream_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *fake_peer_tls());
        }
        auto& stream = *stream_;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        std::string out = wire::encode_frame(wire::Client{wire::AnnounceListeningPort{7555}});
        out += wire::encode_frame(wire::Client{wire::AnnounceOnionAddress{"pushed.onion"}});
        out += wire::encode_frame(wire::Client{wire::PeerList{pushed_}});
        out += wire::encode_frame(wire::Client{wire::Ping{}});
        asio::write(stream, asio::buffer(out), ec);
        while (!ec) {
            std::array<std::uint8_t, network::kFrameHeaderBytes> header{};
            asio::read(stream, asio::buffer(header), ec);
            if (ec) return;
            std::string body(network::frame_length(header), '\0');
            asio::read(stream, asio::buffer(body), ec);
            if (ec) return;
            auto decoded = wire::decode_network_message(body);
            auto* client = decoded.ok() ? std::get_if<wire::Client>(&decoded.value()) : nullptr;
            if (client == nullptr) continue;
            if (std::holds_alternative<wire::Pong>(client->message)) answered_ = true;
            if (std::holds_alternative<wire::Ping>(client->message)) {
                asio::write(stream, asio::buffer(wire::encode_frame(wire::Client{wire::Pong{}})), ec);
            }
            std::lock_guard lock(mutex_);
            received_.push_back(client->message);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<tcp::endpoint> pushed_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> stream_;
    std::vector<wire::ClientMessage> received_;
    std::atomic<bool> answered_{false};
};

template <typename T>
std::size_t count_of(const std::vector<wire::ClientMessage>& messages) {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                  [](const auto& m) { return std::holds_alternative<T>(m); }));
}

bool names_host(const std::vector<tcp::endpoint>& list, const tcp::endpoint& peer) {
    return std::any_of(list.begin(), list.end(), [&](const tcp::endpoint& a) { return a.address() == peer.address(); });
}

TEST(BlockRelay, AnAnchoredPeerIsNeitherNamedNorHeard) {
    // The control: a real node, the tested node's bootstrap and full-relay peer.
    TempHome control_home;
    const std::string control_host = next_loopback_host();
    const std::uint16_t control_port = free_port();
    Process control(ProcessOptions::quorl(
        control_home.path(), {"node", "--port", std::to_string(control_port), "--listen-address", control_host}));
    ASSERT_TRUE(control.wait_for_output(kRunning, 60s)) << control.out() << control.err();

    // The anchor pushes addresses the node would take in from any full-relay peer (loopback
    // hosts, from a loopback peer, to a node listening on loopback).
    std::vector<tcp::endpoint> pushed;
    for (int i = 0; i < 3; ++i) pushed.emplace_back(asio::ip::make_address(next_loopback_host()), 7337);
    AddressPushingPeer anchor(next_loopback_host(), pushed);

    // The node's book from an earlier run: the anchor, reached an hour ago.
    TempHome home;
    std::filesystem::create_directories(home.quorl_dir());
    {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        std::ofstream book(home.quorl_dir() + "/address_book.txt");
        const std::string a = format_socket_address(anchor.address());
        book << "quorl-address-book 1\nkey " << std::string(64, '7') << "\nanchor " << a << "\nentry " << a
             << " 127.0 1 0 " << now - 3600 << " " << now - 3600 << "\n";
    }
    const std::string host = next_loopback_host();
    const std::uint16_t port = free_port();
    Process node(ProcessOptions::quorl(home.path(), {"node", "--port", std::to_string(port), "--listen-address", host,
                                                     "--bootstrap", control_host + ":" + std::to_string(control_port)}));
    ASSERT_TRUE(node.wait_for_output(kRunning, 60s)) << node.out() << node.err();
    // The node answered the anchor's Ping, so it has read everything the anchor pushed.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!anchor.answered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(anchor.answered()) << node.err();

    // What the anchor heard: a Ping, no listening port, onion address or request for peers.
    const auto heard = anchor.received();
    EXPECT_GE(count_of<wire::Ping>(heard), 1u);
    EXPECT_EQ(count_of<wire::AnnounceListeningPort>(heard), 0u);
    EXPECT_EQ(count_of<wire::AnnounceOnionAddress>(heard), 0u);
    EXPECT_EQ(count_of<wire::RequestPeers>(heard), 0u);

    // What anyone asking the node hears: its bootstrap, neither the anchor nor what it pushed.
    std::vector<tcp::endpoint> answer;
    run_on_runtime([&]() -> asio::awaitable<void> {
        network::PeerClient asker(0, 0, network::client_tls_config(), {});
        answer = co_await asker.request_peers(tcp::endpoint(asio::ip::make_address(host), port));
    });
    EXPECT_TRUE(names_host(answer, tcp::endpoint(asio::ip::make_address(control_host), control_port)));
    EXPECT_FALSE(names_host(answer, anchor.address()));
    for (const auto& p : pushed) EXPECT_FALSE(names_host(answer, p)) << format_socket_address(p);

    node.signal(SIGTERM);
    EXPECT_TRUE(node.wait(30s).has_value());
    control.signal(SIGTERM);
    EXPECT_TRUE(control.wait(30s).has_value());
}

}  // namespace
}  // namespace quorl::testing
