// A seed that sends a node to a tarpit: its peer list names hundreds of addresses that accept
// TCP and never speak TLS. The node's start-up discovery has a time budget, so the node serves
// peers soon after it starts whatever the seed answers, and the rest of discovery goes on in
// the background.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "integration/support/free_port.h"
#include "integration/support/silent_listener.h"
#include "integration/support/process_runner.h"
#include "integration/support/run_on_runtime.h"
#include "network/wire/frame.h"
#include "network/tls/tls_config.h"
#include "network/tls/tls_connect.h"
#include "network/tls/tls_identity.h"
#include "network/wire/wire_decode.h"
#include "network/wire/wire_encode.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// As many as one PeerList frame carries.
constexpr std::size_t kTarpitAddresses = 480;

// Tarpit address n: a distinct loopback address in 127.61.0.0/16.
std::string tarpit_ip(std::size_t n) { return fmt::format("127.61.{}.{}", n / 250, n % 250 + 1); }

// A tarpit accepts TCP (the kernel completes connections into a large backlog) and never says a word.
constexpr int kTarpitBacklog = 64;

// A seed on loopback that answers every RequestPeers with `peers`, over TLS, on its own thread.
class ListingSeed {
public:
    explicit ListingSeed(std::vector<tcp::endpoint> peers)
        : identity_dir_(std::filesystem::temp_directory_path() / fmt::format("quorl-tarpit-seed-{}", ::getpid())),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          peers_(std::move(peers)) {
        std::filesystem::create_directories(identity_dir_);
        tls_ = network::server_tls_config(network::load_or_generate_identity_blocking(identity_dir_.string()));
        thread_ = std::thread([this] { serve(); });
    }
    ~ListingSeed() {
        io_.stop();
        // Wakes a blocking accept; connections time out on their own (below).
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        thread_.join();
        std::filesystem::remove_all(identity_dir_);
    }
    tcp::endpoint address() const { return acceptor_.local_endpoint(); }

private:
    void serve() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            // A node's own links stay open: no read or write here waits more than 2 s.
            timeval limit{2, 0};
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
            stream.handshake(asio::ssl::stream_base::server, ec);
            if (ec) continue;  // a latency measurement closes without a word
            std::array<std::uint8_t, 4> header{};
            asio::read(stream, asio::buffer(header), ec);
            if (ec) continue;
            std::string body(network::frame_length(header), '\0');
            asio::read(stream, asio::buffer(body), ec);
            if (ec || body != R"({"Client":"RequestPeers"})") continue;
            const std::string reply = network::wire::encode_frame(network::wire::Client{network::wire::PeerList{peers_}});
            asio::write(stream, asio::buffer(reply), ec);
            stream.shutdown(ec);
        }
    }

    std::filesystem::path identity_dir_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::vector<tcp::endpoint> peers_;
    std::thread thread_;
};

// Whether a peer on 127.0.0.1:port answers a Ping with a Pong.
bool answers_ping(std::uint16_t port) {
    bool ponged = false;
    try {
        run_on_runtime([&]() -> asio::awaitable<void> {
            auto tls = network::client_tls_config();
            auto stream = co_await network::connect_tls({asio::ip::make_address("127.0.0.1"), port}, *tls, 5s, 5s);
            const std::string ping = network::wire::encode_frame(network::wire::Client{network::wire::Ping{}});
            co_await asio::async_write(*stream, asio::buffer(ping), asio::use_awaitable);
            // A node may ask for our peers first.
            for (int frames = 0; frames < 8 && !ponged; ++frames) {
                auto read = co_await network::read_frame(*stream);
                auto* body = std::get_if<network::FrameBody>(&read);
                if (body == nullptr) break;
                ponged = body->bytes == R"({"Client":"Pong"})";
            }
        });
    } catch (const std::exception&) {
        return false;
    }
    return ponged;
}

TEST(NodeTarpitSeed, ASeedListingATarpitCannotKeepTheNodeFromServing) {
    const std::uint16_t tarpit_port = free_port();
    std::vector<SilentListener> tarpits;
    std::vector<tcp::endpoint> listed;
    for (std::size_t n = 0; n < kTarpitAddresses; ++n) {
        tarpits.emplace_back(tarpit_ip(n), tarpit_port, kTarpitBacklog);
        ASSERT_TRUE(tarpits.back().ok()) << tarpit_ip(n) << ": " << std::strerror(errno);
        listed.emplace_back(asio::ip::make_address(tarpit_ip(n)), tarpit_port);
    }
    ListingSeed seed(listed);
    ASSERT_LE(network::wire::encode(network::wire::Client{network::wire::PeerList{listed}}).size(),
              network::kMaxFrameBytes);

    TempHome home;
    const std::uint16_t port = free_port();
    std::filesystem::create_directories(home.quorl_dir());
    std::ofstream(home.quorl_dir() + "/seed_nodes.txt") << fmt::format("127.0.0.1:{}:seed.onion\n", seed.address().port());
    auto options = ProcessOptions::quorl(home.path(), {"node", "--port", std::to_string(port)});
    options.env["QUORL_LOG"] = "info";
    Process node(options);

    // Measuring the tarpit alone takes 5 s per batch of 64 addresses, 40 s in all: the node
    // serves after its discovery budget instead.
    bool served = false;
    const auto deadline = std::chrono::steady_clock::now() + 35s;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        if (accepts_connections(port)) served = answers_ping(port);
        if (!served) std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(served) << node.out() << node.err().substr(0, 3000);
    EXPECT_NE(node.out().find("Peer discovery goes on in the background"), std::string::npos) << node.out();
    EXPECT_NE(node.err().find(fmt::format("Received {} peers from {}", kTarpitAddresses,
                                          fmt::format("127.0.0.1:{}", seed.address().port()))),
              std::string::npos);
    node.signal(SIGTERM);
    EXPECT_TRUE(node.wait(30s).has_value());
    EXPECT_EQ(wait_no_tor_under(home.path(), 15s), std::vector<pid_t>{});
}

}  // namespace
}  // namespace quorl::testing
