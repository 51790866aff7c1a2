/*
 * Opens a stream to a host through the SOCKS5 proxy on a unix socket and returns the socket once
 * the proxy has accepted the connection. The coroutine alternates sends and exact-size receives,
 * using the encoders and checks of socks5.h, and throws Error::text on a refused or failed step.
 * All steps share one absolute deadline, so a slow step leaves less time for the rest.
 */
#include "tor/socks5_connect.h"

#include <openssl/rand.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "tor/socks5.h"
#include "util/deadline.h"
#include "util/error.h"

namespace quorl::tor {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

constexpr std::size_t kCredentialBytes = 16;

// Gives 32 hex digits from 16 random bytes, within the 1 to 255 bytes a credential may hold.
std::string random_token() {
    std::array<unsigned char, kCredentialBytes> bytes;
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw Error::text("random generator failed");
    }
    return fmt::format("{:02x}", fmt::join(bytes, ""));
}

std::string describe(const boost::system::error_code& ec) {
    if (ec == asio::error::timed_out) return "timed out";
    if (ec == asio::error::eof) return "SOCKS5 proxy closed the connection";
    return ec.message();
}

// Turns a failed Expected into an exception. For the bool checks the returned value can be
// ignored, as only the throw matters.
template <class T>
T checked(Expected<T> value) {
    if (!value) throw Error::text(value.error());
    return std::move(value).value();
}

}  // namespace

asio::awaitable<stream_protocol::socket> socks5_connect(std::string socks_path, std::string host,
                                                        std::uint16_t port,
                                                        std::chrono::steady_clock::time_point deadline) {
    stream_protocol::socket socket(co_await asio::this_coro::executor);
    auto fail_on = [](const boost::system::error_code& ec) {
        if (ec) throw Error::text(describe(ec));
    };
    // `bytes` is taken by value so the buffer lives in this coroutine's frame until the write
    // ends.
    auto send = [&](std::string bytes) -> asio::awaitable<void> {
        auto [ec, n] = co_await io_before(deadline, [&](auto token) {
            return asio::async_write(socket, asio::buffer(bytes), token);
        });
        (void)n;
        fail_on(ec);
    };
    // Completes only with exactly `count` bytes; an early end of stream is an error.
    auto receive = [&](std::size_t count) -> asio::awaitable<std::string> {
        std::string bytes(count, '\0');
        auto [ec, n] = co_await io_before(deadline, [&](auto token) {
            return asio::async_read(socket, asio::buffer(bytes), token);
        });
        (void)n;
        fail_on(ec);
        co_return bytes;
    };

    auto connected = co_await op_before(deadline, [&](auto token) {
        return socket.async_connect(stream_protocol::endpoint(socks_path), token);
    });
    if (connected) throw Error::text(fmt::format("cannot reach tor's SOCKS socket: {}", describe(connected)));

    co_await send(socks5_greeting());
    auto method = co_await receive(kSocks5MethodReplyBytes);
    checked(check_socks5_method_reply(method));
    // New credentials for each connection make tor isolate it from other streams.
    co_await send(checked(socks5_auth_request(random_token(), random_token())));
    auto auth = co_await receive(kSocks5AuthReplyBytes);
    checked(check_socks5_auth_reply(auth));
    co_await send(checked(socks5_connect_request(host, port)));
    auto head = co_await receive(kSocks5ReplyHeadBytes);
    std::size_t total = checked(socks5_connect_reply_length(head));
    // Reads off the rest of the reply, 10 - 5 = 5 bytes for IPv4, and discards it. Left unread,
    // those bytes would appear as the start of the host's data; reading more could swallow real
    // data.
    co_await receive(total - kSocks5ReplyHeadBytes);
    co_return socket;
}

}  // namespace quorl::tor
