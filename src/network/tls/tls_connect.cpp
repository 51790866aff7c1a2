/*
 * Dials a peer in order: optional bind to a source address, TCP connect, server name, TLS
 * handshake. Connect and handshake each run through op_before with a deadline computed just before
 * that step, so time left over from the connect is not carried into the handshake. When a step
 * fails, the Error leaves the coroutine and the unique_ptr destroys the stream.
 */
#include "network/tls/tls_connect.h"

#include <openssl/ssl.h>

#include <boost/asio/this_coro.hpp>

#include "util/error.h"
#include "util/io_error.h"
#include "util/deadline.h"

namespace quorl::network {

namespace asio = boost::asio;

namespace {

// About 3.15e18 nanoseconds, which still fits a signed 64-bit nanosecond clock (up to 9.22e18)
// when added to now().
constexpr auto kForever = std::chrono::hours(24 * 365 * 100);

std::chrono::steady_clock::time_point deadline_after(std::optional<std::chrono::milliseconds> limit) {
    return std::chrono::steady_clock::now() + (limit ? std::chrono::steady_clock::duration(*limit) : kForever);
}

}  // namespace

asio::awaitable<std::unique_ptr<TlsStream>> connect_tls(
    asio::ip::tcp::endpoint address, asio::ssl::context& tls,
    std::optional<std::chrono::milliseconds> connect_limit,
    std::optional<std::chrono::milliseconds> handshake_limit,
    std::optional<asio::ip::address> source) {
    auto executor = co_await asio::this_coro::executor;
    auto stream = std::make_unique<TlsStream>(executor, tls);
    if (source) {
        boost::system::error_code bound;
        auto& socket = stream->lowest_layer();
        // bind needs an open socket, and async_connect keeps one that is already open. Port 0
        // leaves the local port to the kernel.
        socket.open(address.protocol(), bound);
        if (!bound) socket.bind(asio::ip::tcp::endpoint(*source, 0), bound);
        if (bound) throw Error::system(io_error_text(bound));
    }

    auto connected = co_await op_before(deadline_after(connect_limit), [&](auto token) {
        return stream->lowest_layer().async_connect(address, token);
    });
    if (connected == asio::error::timed_out) throw Error::system(kDeadlineElapsed);
    if (connected) throw Error::system(io_error_text(connected));

    // The name travels in the ClientHello, so it has to be set before the handshake starts.
    if (SSL_set_tlsext_host_name(stream->native_handle(), "localhost") != 1) {
        throw Error::system("failed to set the TLS server name");
    }
    auto handshaken = co_await op_before(deadline_after(handshake_limit), [&](auto token) {
        return stream->async_handshake(asio::ssl::stream_base::client, token);
    });
    if (handshaken == asio::error::timed_out) throw Error::system(kDeadlineElapsed);
    if (handshaken) throw Error::system(io_error_text(handshaken));
    co_return stream;
}

}  // namespace quorl::network
