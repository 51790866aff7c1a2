#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <string>

namespace quorl::testing {

inline boost::asio::awaitable<std::string> read_exactly(boost::asio::local::stream_protocol::socket& s,
                                                        std::size_t n) {
    std::string bytes(n, '\0');
    co_await boost::asio::async_read(s, boost::asio::buffer(bytes), boost::asio::use_awaitable);
    co_return bytes;
}

// What a client asked of a fake SOCKS5 proxy.
struct Socks5Request {
    std::string greeting;  // version, method count, methods
    std::string username;
    std::string password;
    std::string host;
    std::uint16_t port = 0;
};

// The proxy's side of a SOCKS5 exchange up to the CONNECT request: offers username/password
// authentication, accepts any credentials and reads a CONNECT to a domain name. The reply to
// the CONNECT is the caller's (socks5_reply).
inline boost::asio::awaitable<Socks5Request> read_socks5_request(boost::asio::local::stream_protocol::socket& s) {
    namespace asio = boost::asio;
    Socks5Request request;
    request.greeting = co_await read_exactly(s, 3);
    co_await asio::async_write(s, asio::buffer(std::string("\x05\x02", 2)), asio::use_awaitable);
    auto head = co_await read_exactly(s, 2);
    request.username = co_await read_exactly(s, static_cast<std::uint8_t>(head[1]));
    auto plen = co_await read_exactly(s, 1);
    request.password = co_await read_exactly(s, static_cast<std::uint8_t>(plen[0]));
    co_await asio::async_write(s, asio::buffer(std::string("\x01\x00", 2)), asio::use_awaitable);
    auto connect = co_await read_exactly(s, 5);
    request.host = co_await read_exactly(s, static_cast<std::uint8_t>(connect[4]));
    auto port = co_await read_exactly(s, 2);
    request.port = static_cast<std::uint16_t>(static_cast<std::uint8_t>(port[0]) << 8 |
                                              static_cast<std::uint8_t>(port[1]));
    co_return request;
}

// The proxy's answer to a CONNECT: `code` 0 is success, anything else the SOCKS5 error code.
inline std::string socks5_reply(std::uint8_t code) {
    std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    reply[1] = static_cast<char>(code);
    return reply;
}

}  // namespace quorl::testing
