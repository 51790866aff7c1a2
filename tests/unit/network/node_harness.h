#pragma once

// In-process peer-network fixtures: the runtime's io threads, a node on a loopback port with
// its own in-memory database, and scripted TLS peers that record every frame they receive.

#include <algorithm>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/database.h"
#include "data/scrambled_message.h"
#include "network/wire/frame.h"
#include "network/links/node_server.h"
#include "network/tls/tls_config.h"
#include "network/tls/tls_identity.h"
#include "network/wire/wire_decode.h"
#include "network/wire/wire_encode.h"
#include "support/run_async.h"
#include "util/runtime.h"
#include "util/socket_address.h"

namespace quorl::network::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the process runtime's io_context on two threads for the rest of the test program.
class RuntimeThreads {
public:
    static void ensure() { static RuntimeThreads instance; }

private:
    RuntimeThreads() : guard_(asio::make_work_guard(runtime::io())) {
        // OpenSSL frees each thread's error and random state when the thread ends, unless its
        // own exit handler has already run. Initialising it first orders that handler after
        // ours, so these threads end while OpenSSL can still clean up after them.
        OPENSSL_init_ssl(0, nullptr);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([] { runtime::io().run(); });
    }
    ~RuntimeThreads() {
        guard_.reset();
        runtime::io().stop();
        for (auto& t : threads_) t.join();
    }
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Polls `condition` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// A valid packet at difficulty 0, distinct for every n.
// Seeds in order, to compare sets of seeds whatever order they were stored or sent in.
inline std::vector<data::Bytes32> sorted(std::vector<data::Bytes32> seeds) {
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}

inline data::ScrambledMessage make_packet(std::uint32_t n, std::uint8_t sequence = 0) {
    data::ScrambledMessage p;
    p.sequence = sequence;
    for (int i = 0; i < 4; ++i) p.chain_link[i] = static_cast<std::uint8_t>(n >> (8 * i));
    p.chain_link[31] = 0xA5;
    p.packet_seed = data::derive_packet_seed(p.chain_link, sequence);
    for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<std::uint8_t>(i * 31 + n);
    return p;
}

inline TlsIdentity shared_identity() {
    static TlsIdentity identity = [] {
        char pattern[] = "/tmp/quorl-net-XXXXXX";
        std::string dir = ::mkdtemp(pattern);
        TlsIdentity made = load_or_generate_identity_blocking(dir);
        std::filesystem::remove_all(dir);
        return made;
    }();
    return identity;
}

// A node listening on 127.0.0.1 with an in-memory database, minimum difficulty 0.
struct TestNode {
    std::shared_ptr<data::Database> db;
    std::unique_ptr<NodeServer> server;
    std::future<void> running;

    explicit TestNode(std::size_t max_peers = 100, std::size_t queue_cap = kMaxOutgoingQueueBytes,
                      std::chrono::milliseconds handshake_timeout = kServerHandshakeTimeout,
                      std::optional<std::chrono::seconds> offer_inventory_window = std::nullopt,
                      LinkTimeouts link_timeouts = {},
                      std::size_t max_handshakes_per_address = kMaxHandshakesPerAddress,
                      const std::function<void(NodeSettings&)>& adjust = {}) {
        RuntimeThreads::ensure();
        ::setenv("QUORL_MIN_POW_BITS", "0", 1);
        db = quorl::testing::run_async(data::Database::open_instance(":memory:"));
        NodeSettings settings;
        settings.port = 0;
        settings.max_peers = max_peers;
        settings.listen_address = "127.0.0.1";
        settings.queue_cap_bytes = queue_cap;
        settings.database = db;
        settings.handshake_timeout = handshake_timeout;
        settings.offer_inventory_window = offer_inventory_window;
        settings.link_timeouts = link_timeouts;
        settings.max_handshakes_per_address = max_handshakes_per_address;
        // A test that lifts the per-address cap for its one client address lifts the group's too.
        settings.max_handshakes_per_group = std::max(kMaxHandshakesPerGroup, max_handshakes_per_address);
        if (adjust) adjust(settings);
        server = std::make_unique<NodeServer>(settings, shared_identity());
        running = asio::co_spawn(runtime::io(), server->run(), asio::use_future);
        EXPECT_TRUE(eventually([&] { return server->listening_port() != 0; }));
    }
    ~TestNode() {
        server->stop();
        running.wait();
    }

    std::uint16_t port() const { return server->listening_port(); }

    std::vector<data::Bytes32> stored_seeds() {
        return quorl::testing::run_async(db->all_packet_seeds());
    }
    bool store(const data::ScrambledMessage& p) { return quorl::testing::run_async(db->store_packet(p)); }
};

// A scripted TLS peer with its own io thread. It records every frame body it receives.
class TestPeer {
public:
    // reading=false never reads: a peer that stops reading. rcvbuf shrinks its socket buffer.
    // announce: shows the node a persistent link (a Ping, whose answer and whatever came before
    // it are then forgotten), so that relays and offers reach this peer; a node says nothing
    // unasked to a peer that has not.
    // local_address: where the peer connects from (any of 127.0.0.0/8).
    explicit TestPeer(std::uint16_t port, bool reading = true, int rcvbuf = 0, bool announce = true,
                      const std::string& local_address = "127.0.0.1")
        : tls_(client_tls_config()), guard_(asio::make_work_guard(io_)), stream_(io_, *tls_) {
        auto& socket = stream_.lowest_layer();
        socket.open(asio::ip::tcp::v4());
        if (rcvbuf > 0) socket.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
        socket.bind({asio::ip::make_address(local_address), 0});
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        local_ = socket.local_endpoint();
        SSL_set_tlsext_host_name(stream_.native_handle(), "localhost");
        stream_.handshake(asio::ssl::stream_base::client);
        thread_ = std::thread([this] { io_.run(); });
        if (reading) asio::co_spawn(io_, read_loop(), asio::detached);
        if (announce && reading) {
            EXPECT_TRUE(barrier());
            std::lock_guard lock(mutex_);
            frames_.clear();
        } else if (announce) {
            send(wire::Client{wire::Ping{}});
        }
    }
    ~TestPeer() { close(); }

    asio::ip::tcp::endpoint local() const { return local_; }
    std::string local_text() const { return format_socket_address(local_); }

    void send_raw(std::string body) {
        auto frame = std::make_shared<std::string>(make_frame(body));
        auto done = asio::post(io_, asio::use_future([this, frame] {
            boost::system::error_code ec;
            asio::write(stream_, asio::buffer(*frame), ec);
        }));
        done.get();
    }
    void send(const wire::NetworkMessage& message) { send_raw(wire::encode(message)); }

    std::vector<std::string> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // Decoded envelopes received so far (undecodable ones are skipped).
    std::vector<wire::NetworkMessage> messages() const {
        std::vector<wire::NetworkMessage> out;
        for (const auto& f : frames()) {
            auto m = wire::decode_network_message(f);
            if (m.ok()) out.push_back(std::move(m.value()));
        }
        return out;
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Waits until at least n frames have arrived.
    bool wait_frames(std::size_t n, std::chrono::milliseconds limit = 5000ms) const {
        return eventually([&] { return frames().size() >= n; }, limit);
    }
    std::size_t count(const wire::NetworkMessage& wanted) const {
        std::size_t n = 0;
        for (const auto& m : messages()) n += m == wanted;
        return n;
    }
    // Sends a Ping and waits for its Pong: whatever the node queued for us before is in.
    bool barrier() {
        const wire::NetworkMessage pong = wire::Client{wire::Pong{}};
        auto before = count(pong);
        send(wire::Client{wire::Ping{}});
        return eventually([&] { return count(pong) > before; });
    }

    void close() {
        if (!thread_.joinable()) return;
        asio::post(io_, [this] {
            boost::system::error_code ec;
            stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
            stream_.lowest_layer().close(ec);
        });
        guard_.reset();
        thread_.join();
    }

private:
    asio::awaitable<void> read_loop() {
        for (;;) {
            FrameRead read = co_await read_frame(stream_);
            std::lock_guard lock(mutex_);
            if (auto* body = std::get_if<FrameBody>(&read)) {
                frames_.push_back(std::move(body->bytes));
            } else {
                closed_ = true;
                co_return;
            }
        }
    }

    std::shared_ptr<asio::ssl::context> tls_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
    asio::ip::tcp::endpoint local_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> frames_;
    bool closed_ = false;
};

}  // namespace quorl::network::testing
