#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace quorl::tor {

// Opens a stream to (host, port) through the SOCKS5 proxy listening on the unix socket
// `socks_path`. Each call uses fresh random credentials, so tor (IsolateSOCKSAuth) gives it a
// circuit of its own. Throws Error::text with the reason ("SOCKS5 error 0xF0: onion service
// descriptor can not be found", "timed out", ...) when the proxy or the target fails or
// `deadline` passes.
boost::asio::awaitable<boost::asio::local::stream_protocol::socket> socks5_connect(
    std::string socks_path, std::string host, std::uint16_t port,
    std::chrono::steady_clock::time_point deadline);

}  // namespace quorl::tor
