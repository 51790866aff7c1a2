/*
 * Connects to a peer and completes the TLS client handshake, racing each of the two steps against
 * one shared timer. connect_tls only wraps connect_here and moves it onto a strand, since an
 * operation and the timer may otherwise complete on different threads. The stream is handed over
 * only after both steps succeed.
 */
#include "network/tls_connect.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/error.h"
#include "util/io_error.h"
#include "util/own_strand.h"

namespace quorl::network {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kForever = std::chrono::hours(24 * 365 * 100);

asio::awaitable<std::unique_ptr<TlsStream>> connect_here(asio::ip::tcp::endpoint address, asio::ssl::context& tls,
                                                         std::optional<std::chrono::milliseconds> connect_limit,
                                                         std::optional<std::chrono::milliseconds> handshake_limit) {
    auto executor = co_await asio::this_coro::executor;
    auto stream = std::make_unique<TlsStream>(executor, tls);
    asio::steady_timer timer(executor);
    // Errors come back as values instead of exceptions. The || operator waits for the first
    // operand that does not throw, so a refused connection ends the race at once; if it threw, the
    // race would go on until the timer fired.
    auto tuple = asio::as_tuple(asio::use_awaitable);

    timer.expires_after(connect_limit.value_or(kForever));
    auto connected = co_await (stream->lowest_layer().async_connect(address, tuple) ||
                               timer.async_wait(tuple));
    // Index 1 means that the timer finished first and the connect was cancelled.
    if (connected.index() == 1) throw Error::system(kDeadlineElapsed);
    if (auto [ec] = std::get<0>(connected); ec) throw Error::system(io_error_text(ec));

    if (SSL_set_tlsext_host_name(stream->native_handle(), "localhost") != 1) {
        throw Error::system("failed to set the TLS server name");
    }
    // The same timer starts afresh, so the handshake gets its whole limit however long the connect
    // took.
    timer.expires_after(handshake_limit.value_or(kForever));
    auto handshaken = co_await (stream->async_handshake(asio::ssl::stream_base::client, tuple) ||
                                timer.async_wait(tuple));
    if (handshaken.index() == 1) throw Error::system(kDeadlineElapsed);
    if (auto [ec] = std::get<0>(handshaken); ec) throw Error::system(io_error_text(ec));
    co_return stream;
}

}  // namespace

asio::awaitable<std::unique_ptr<TlsStream>> connect_tls(
    asio::ip::tcp::endpoint address, asio::ssl::context& tls,
    std::optional<std::chrono::milliseconds> connect_limit,
    std::optional<std::chrono::milliseconds> handshake_limit) {
    // Its races against the timer run on a strand, whatever executor the caller has.
    auto task = connect_here(address, tls, connect_limit, handshake_limit);
    // An awaitable does not start until it is awaited, so connect_here reads its executor on the
    // strand and builds the stream and timer there.
    co_return co_await on_own_strand(std::move(task));
}

}  // namespace quorl::network
