// One host that names itself on hundreds of ports, over many links and in its peer lists, against
// a real node on loopback: the node's saved address book holds one entry for that host.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/await_pong.h"
#include "integration/support/free_port.h"
#include "integration/support/loopback_host.h"
#include "integration/support/process_runner.h"
#include "integration/support/run_on_runtime.h"
#include "network/tls/tls_config.h"
#include "network/tls/tls_connect.h"
#include "network/wire/wire_encode.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kRunning = "Node client running with peer discovery";
constexpr int kLinks = 50;
constexpr int kPortsPerList = 200;  // a list within one frame

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(AddressFlood, AHostOnHundredsOfPortsHoldsOneEntryInTheSavedBook) {
    TempHome home;
    const std::string host = next_loopback_host();
    const std::uint16_t port = free_port();
    Process node(ProcessOptions::quorl(home.path(), {"node", "--port", std::to_string(port), "--listen-address", host}));
    ASSERT_TRUE(node.wait_for_output(kRunning, 60s)) << node.out() << node.err();

    // The liar: links from one address of its own, each announcing another listening port and
    // sending a peer list of the liar on 200 more (plain and IPv4-mapped): 10,050 ports in all.
    const std::string liar = next_loopback_host();
    run_on_runtime([&]() -> asio::awaitable<void> {
        auto tls = network::client_tls_config();
        const asio::ip::tcp::endpoint target(asio::ip::make_address(host), port);
        for (int link = 0; link < kLinks; ++link) {
            auto stream = co_await network::connect_tls(target, *tls, 5s, 5s, asio::ip::make_address(liar));
            network::wire::PeerList list;
            for (int p = 0; p < kPortsPerList; ++p) {
                const auto address = asio::ip::make_address(p % 2 == 0 ? liar : "::ffff:" + liar);
                list.peers.emplace_back(address, static_cast<std::uint16_t>(20000 + link * kPortsPerList + p));
            }
            std::string frames = network::wire::encode_frame(
                network::wire::Client{network::wire::AnnounceListeningPort{static_cast<std::uint16_t>(10000 + link)}});
            frames += network::wire::encode_frame(network::wire::Client{std::move(list)});
            co_await asio::async_write(*stream, asio::buffer(frames), asio::use_awaitable);
            EXPECT_TRUE(co_await ping_and_await_pong(*stream)) << "link " << link;
        }
    });

    // The book is saved within a minute of a change; wait for a save after the flood.
    const std::string book_path = home.quorl_dir() + "/address_book.txt";
    const auto flood_done = std::filesystem::file_time_type::clock::now();
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    std::string book;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        const auto written = std::filesystem::last_write_time(book_path, error);
        if (!error && written > flood_done) {
            book = slurp(book_path);
            break;
        }
        std::this_thread::sleep_for(500ms);
    }
    node.signal(SIGTERM);
    EXPECT_TRUE(node.wait(30s).has_value());
    ASSERT_FALSE(book.empty()) << "no book saved after the flood\n" << node.err();
    EXPECT_EQ(count_of(book, "entry " + liar + ":") + count_of(book, "entry [::ffff:" + liar + "]:"), 1u) << book;
}

}  // namespace
}  // namespace quorl::testing
