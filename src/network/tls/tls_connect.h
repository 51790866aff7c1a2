#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace quorl::network {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Opens a TCP connection and completes a TLS client handshake with the server name
// "localhost", which every peer is addressed by. Each step may carry its own deadline; the
// connection leaves from `source` when given (the kernel's choice otherwise).
// Throws quorl::Error with the I/O or TLS error text, or "deadline has elapsed".
boost::asio::awaitable<std::unique_ptr<TlsStream>> connect_tls(
    boost::asio::ip::tcp::endpoint address, boost::asio::ssl::context& tls,
    std::optional<std::chrono::milliseconds> connect_limit,
    std::optional<std::chrono::milliseconds> handshake_limit,
    std::optional<boost::asio::ip::address> source = std::nullopt);

}  // namespace quorl::network
