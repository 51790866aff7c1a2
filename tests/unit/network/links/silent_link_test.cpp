// Links that hold a slot without working are dropped; links that work stay.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include "network/node_harness.h"

namespace quorl::network::testing {
namespace {

// A TLS client driven from the test's thread, optionally bound to a source address.
struct RawPeer {
    asio::io_context io;
    std::shared_ptr<asio::ssl::context> tls = client_tls_config();
    asio::ssl::stream<asio::ip::tcp::socket> stream{io, *tls};

    explicit RawPeer(std::uint16_t port, const char* source = "127.0.0.1") {
        auto& socket = stream.lowest_layer();
        socket.open(asio::ip::tcp::v4());
        socket.bind({asio::ip::make_address(source), 0});
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
        stream.handshake(asio::ssl::stream_base::client);
    }
    // Writes on the test's thread, driving the io_context until the write is done.
    void write(const std::string& bytes) {
        bool done = false;
        asio::async_write(stream, asio::buffer(bytes), [&](boost::system::error_code, std::size_t) { done = true; });
        while (!done && io.run_one_for(5s) > 0) {
        }
        io.restart();
    }

    // The frames received since the last call, and whether the node has closed the link, after
    // listening for `limit` (less once it is closed).
    struct Heard {
        std::vector<std::string> frames;
        bool closed = false;
    };
    Heard listen(std::chrono::milliseconds limit) {
        if (!reading_) {
            reading_ = true;
            auto reader = [this]() -> asio::awaitable<void> {
                for (;;) {
                    FrameRead read = co_await read_frame(stream);
                    if (auto* body = std::get_if<FrameBody>(&read)) {
                        heard_.frames.push_back(body->bytes);
                    } else {
                        heard_.closed = true;
                        co_return;
                    }
                }
            };
            asio::co_spawn(io, reader, asio::detached);
        }
        io.run_for(limit);
        io.restart();
        Heard out = std::move(heard_);
        heard_.frames.clear();
        heard_.closed = out.closed;
        return out;
    }

private:
    bool reading_ = false;
    Heard heard_;
};

LinkTimeouts short_timeouts() {
    LinkTimeouts t;
    t.frame_body = 300ms;
    t.idle_ping_after = 300ms;
    t.ping_answer_within = 300ms;
    return t;
}

const std::string kPing = R"({"Client":"Ping"})";

// One host that fills the table with links that say nothing cannot keep a fresh peer from
// another host out: the fresh peer takes the slot of one of them and gets its Pong.
TEST(SilentLinks, AHostHoldingEverySlotYieldsOneToAFreshPeer) {
    constexpr std::size_t kSlots = 100;
    TestNode node(kSlots);
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (std::size_t i = 0; i < kSlots; ++i) silent.push_back(std::make_unique<RawPeer>(node.port(), "127.0.0.2"));
    ASSERT_TRUE(eventually([&] { return node.server->peers()->accepted_count() == kSlots; }));

    TestPeer fresh(node.port());  // its constructor waits for the Pong to its Ping
    EXPECT_TRUE(fresh.barrier());
    EXPECT_EQ(node.server->peers()->accepted_count(), kSlots);
    EXPECT_TRUE(node.server->peers()->sender_of(fresh.local()).has_value());
}

TEST(SilentLinks, ABodyThatDoesNotFollowItsLengthEndsTheLink) {
    TestNode node(100, kMaxOutgoingQueueBytes, kServerHandshakeTimeout, std::nullopt, short_timeouts());
    RawPeer stalled(node.port());
    ASSERT_TRUE(eventually([&] { return node.server->peers()->size() == 1; }));
    std::string frame = make_frame(std::string(100, ' '));
    stalled.write(frame.substr(0, kFrameHeaderBytes + 10));
    EXPECT_TRUE(stalled.listen(10s).closed);
    EXPECT_TRUE(eventually([&] { return node.server->peers()->size() == 0; }));
}

TEST(SilentLinks, ASilentLinkIsPingedThenClosedWhileOneThatAnswersStays) {
    TestNode node(100, kMaxOutgoingQueueBytes, kServerHandshakeTimeout, std::nullopt, short_timeouts());
    RawPeer silent(node.port());
    auto heard = silent.listen(10s);
    EXPECT_TRUE(heard.closed);
    EXPECT_EQ(heard.frames, std::vector<std::string>{kPing});

    // Over several ping rounds, answering each ping at once.
    RawPeer answering(node.port());
    int pings = 0;
    for (int slice = 0; slice < 40; ++slice) {
        auto got = answering.listen(50ms);
        ASSERT_FALSE(got.closed) << slice;
        for (const auto& f : got.frames) {
            if (f != kPing) continue;
            ++pings;
            answering.write(make_frame(R"({"Client":"Pong"})"));
        }
    }
    EXPECT_GE(pings, 2);
    EXPECT_EQ(node.server->peers()->size(), 1u);
}

}  // namespace
}  // namespace quorl::network::testing
