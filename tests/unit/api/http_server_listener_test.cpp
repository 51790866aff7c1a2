/*
 * Tests accept_http_streams end to end over Unix domain sockets: the cap on concurrent streams,
 * two requests handled in parallel, and what closing the acceptor does to a stream in progress.
 * Each test binds an acceptor to a fresh socket path, spawns the accept loop and its client
 * coroutines on one io_context, and runs that for a bounded time. The clients close the acceptor
 * themselves, and the answers they leave in local variables are checked after the run has
 * returned.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "api/http_server_listener.h"

namespace quorl::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Local = asio::local::stream_protocol;

const std::string kNoPeersResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"peers\":[]}";

std::string temporary_socket_path() {
    // mkdtemp rewrites the X characters in place, so the pattern must be a writable array. Each
    // call makes a new directory, which keeps tests running in parallel off each other's socket;
    // the caller removes it at the end through the path's parent.
    char pattern[] = "/tmp/quorl-http-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
    return std::string(dir) + "/http.sock";
}

asio::awaitable<std::string> read_to_end(Local::socket& socket) {
    std::vector<char> bytes;
    // as_tuple hands the end of the stream back as a value instead of throwing, so bytes read
    // before the close are kept. A close without an answer yields an empty string.
    co_await asio::async_read(socket, asio::dynamic_buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return std::string(bytes.begin(), bytes.end());
}

// The text is taken by value so that the coroutine frame owns it while the write is suspended; the
// socket is just referenced and must outlive the call.
asio::awaitable<std::string> request(Local::socket& socket, std::string text) {
    co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
    co_return co_await read_to_end(socket);
}

// Streams beyond the cap are closed unanswered and logged; finished streams free their slots.
TEST(HttpServerListenerTest, CapsConcurrentStreamsAndReleasesSlots) {
    const std::string path = temporary_socket_path();
    testing::LogCapture capture(log::kTorServer);
    asio::io_context io;  // one thread: each stream's end is complete before the next accept
    Local::acceptor acceptor(io, Local::endpoint(path));
    HttpLimits limits;
    // c2 stays silent while c3 and c1 are dealt with, so the limit must let it hold its slot until
    // the test ends it.
    limits.head_timeout = 5s;
    asio::co_spawn(io, accept_http_streams(acceptor, std::make_shared<const ApiHandlers>(), limits, 2),
                   asio::detached);

    std::string first, second, refused, after;
    auto clients = [&]() -> asio::awaitable<void> {
        Local::socket c1(io), c2(io), c3(io), c4(io);
        co_await c1.async_connect(Local::endpoint(path), asio::use_awaitable);
        co_await c2.async_connect(Local::endpoint(path), asio::use_awaitable);
        co_await c3.async_connect(Local::endpoint(path), asio::use_awaitable);
        refused = co_await read_to_end(c3);
        first = co_await request(c1, "GET /peers HTTP/1.1\r\n\r\n");
        c2.shutdown(Local::socket::shutdown_send);
        second = co_await read_to_end(c2);
        // With c1 answered and c2 ended both slots are free again, so the fourth connection is
        // served under a cap of 2.
        co_await c4.async_connect(Local::endpoint(path), asio::use_awaitable);
        after = co_await request(c4, "GET /peers HTTP/1.1\r\n\r\n");
        acceptor.close();
    };
    asio::co_spawn(io, clients, asio::detached);
    io.run_for(10s);

    EXPECT_EQ(refused, "");
    EXPECT_EQ(first, kNoPeersResponse);
    EXPECT_EQ(second, "HTTP/1.1 400 Bad Request\r\n\r\nInvalid HTTP request");
    EXPECT_EQ(after, kNoPeersResponse);
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "Stream limit of 2 reached, closing new stream"));
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

// A request whose answer takes long to build (a large /sync) holds up no other: two such
// requests are inside their handlers at the same time. Each handler waits, blocking its thread,
// until the other has arrived or 5 s passed.
TEST(HttpServerListenerTest, ServesStreamsSideBySide) {
    const std::string path = temporary_socket_path();
    asio::io_context io;
    // On a strand, as the onion service keeps its acceptor.
    Local::acceptor acceptor(asio::make_strand(io), Local::endpoint(path));
    std::atomic<int> inside{0};
    // Tells overlap from service in turn. In turn, the first handler would wait out its 5 s with
    // inside at 1 and the second would find 2 at once, leaving saw_both at 1, though both answers
    // would still arrive within the 15 s run.
    std::atomic<int> saw_both{0};
    auto handlers = std::make_shared<ApiHandlers>();
    handlers->peers = [&]() -> asio::awaitable<std::vector<TorPeerInfo>> {
        ++inside;
        auto until = std::chrono::steady_clock::now() + 5s;
        while (inside.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        if (inside.load() >= 2) ++saw_both;
        co_return std::vector<TorPeerInfo>{};
    };
    asio::co_spawn(acceptor.get_executor(), accept_http_streams(acceptor, handlers), asio::detached);

    std::string answers[2];
    std::atomic<int> done{0};
    for (auto& answer : answers) {
        auto client = [&]() -> asio::awaitable<void> {
            Local::socket socket(io);
            co_await socket.async_connect(Local::endpoint(path), asio::use_awaitable);
            answer = co_await request(socket, "GET /peers HTTP/1.1\r\n\r\n");
            // Clients run on either thread, outside the acceptor's strand, so the close is posted
            // there and cannot race the accept loop.
            if (++done == 2) asio::post(acceptor.get_executor(), [&] { acceptor.close(); });
        };
        asio::co_spawn(io, client, asio::detached);
    }
    // Two threads must run io, because each handler blocks the one it is on.
    std::thread second([&] { io.run_for(15s); });
    io.run_for(15s);
    second.join();

    EXPECT_EQ(answers[0], kNoPeersResponse);
    EXPECT_EQ(answers[1], kNoPeersResponse);
    EXPECT_EQ(saw_both.load(), 2);
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

// Closing the listener ends the streams still being served: a client that sent half a request
// hears the end at once, not when its read limit runs out.
TEST(HttpServerListenerTest, ClosingTheListenerEndsStreamsInFlight) {
    const std::string path = temporary_socket_path();
    testing::LogCapture capture(log::kTorServer);
    asio::io_context io;
    Local::acceptor acceptor(io, Local::endpoint(path));
    HttpLimits limits;
    // An hour is far beyond the 10 s run, so the read limit cannot be what ends the stream.
    limits.head_timeout = std::chrono::hours(1);
    asio::co_spawn(io, accept_http_streams(acceptor, std::make_shared<const ApiHandlers>(), limits), asio::detached);

    bool ended = false;
    std::string answer = "unset";
    auto client = [&]() -> asio::awaitable<void> {
        Local::socket socket(io);
        co_await socket.async_connect(Local::endpoint(path), asio::use_awaitable);
        // The temporary string lives until the whole co_await expression is done, so the buffer
        // stays valid while the write is suspended.
        co_await asio::async_write(socket, asio::buffer(std::string("GET /peers HT")), asio::use_awaitable);
        // Gives the server time to accept the stream and read the half request before the listener
        // closes.
        asio::steady_timer settle(io, 200ms);
        co_await settle.async_wait(asio::use_awaitable);
        acceptor.close();
        answer = co_await read_to_end(socket);
        ended = true;
    };
    asio::co_spawn(io, client, asio::detached);
    io.run_for(10s);

    EXPECT_TRUE(ended);
    EXPECT_EQ(answer, "");
    // Ended by the server's own close: not reported as a failed request.
    for (const auto& message : capture.messages()) {
        EXPECT_FALSE(message.starts_with("Error handling HTTP request")) << message;
    }
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

}  // namespace
}  // namespace quorl::api
