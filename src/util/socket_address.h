#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorl {

struct SocketAddressParse {
    std::optional<boost::asio::ip::tcp::endpoint> endpoint;
    std::string error;  // the reason when endpoint is empty
};

// Parses "a.b.c.d:port" or "[ipv6]:port" numerically; host names are refused.
SocketAddressParse parse_socket_address(std::string_view text);

// The canonical text of an endpoint: "1.2.3.4:5" or "[::1]:5".
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quorl
