/*
 * Opens a TLS link as a client, writes the packets as consecutive frames, then uses a Ping on the
 * same link as a barrier before closing it. The whole exchange runs as one coroutine that the
 * calling test thread waits for.
 */
#include "integration/support/inject_packets.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>

#include "integration/support/await_pong.h"
#include "integration/support/run_on_runtime.h"
#include "network/tls/tls_config.h"
#include "network/tls/tls_connect.h"
#include "network/wire/wire_encode.h"

namespace quorl::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void inject_packets(std::uint16_t port, std::span<const data::ScrambledMessage> packets, const std::string& host) {
    run_on_runtime([&]() -> asio::awaitable<void> {
        auto tls = network::client_tls_config();
        asio::ip::tcp::endpoint address(asio::ip::make_address(host), port);
        auto stream = co_await network::connect_tls(address, *tls, 5s, 5s);
        // The buffer only points into this string, so it has to stay alive and unchanged until the
        // write completes; as a local of the coroutine it does.
        std::string frames;
        for (const auto& packet : packets) frames += network::wire::encode_frame(network::wire::Scrambled{packet});
        co_await asio::async_write(*stream, asio::buffer(frames), asio::use_awaitable);
        // Closed once the node has answered a Ping: everything before it was read.
        EXPECT_TRUE(co_await ping_and_await_pong(*stream)) << "the node closed the link before its Pong";
    });
}

}  // namespace quorl::testing
