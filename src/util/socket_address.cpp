/*
 * Converts between text and TCP endpoints with no name lookup. The parser begins with a failed
 * result and returns it at every early exit; the IPv6 and IPv4 branches fill the endpoint and
 * clear the error only once host and port have both parsed.
 */
#include "util/socket_address.h"

#include <arpa/inet.h>

#include <array>

#include "util/decimal.h"

namespace quorl {

namespace {

constexpr std::string_view kInvalidSyntax = "invalid socket address syntax";

// An empty port or one with a leading '+' is refused here, before parse_decimal sees it.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.front() == '+') return std::nullopt;
    return parse_decimal<std::uint16_t>(text);
}

}  // namespace

SocketAddressParse parse_socket_address(std::string_view text) {
    namespace ip = boost::asio::ip;
    SocketAddressParse result;
    result.error = std::string(kInvalidSyntax);
    // inet_pton reads up to a NUL: "10.0.0.5\0junk:80" would pass as 10.0.0.5:80.
    if (text.size() > 64 || text.find('\0') != std::string_view::npos) return result;

    if (text.starts_with('[')) {
        auto close = text.find(']');
        // The bounds test comes before the read of text[close + 1]: in "[::1]" the bracket is the
        // last character and nothing follows it.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return result;
        }
        std::string host(text.substr(1, close - 1));
        auto port = parse_port(text.substr(close + 2));
        std::array<unsigned char, 16> bytes{};
        if (!port || ::inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return result;
        result.endpoint = ip::tcp::endpoint(ip::address_v6(bytes), *port);
        result.error.clear();
        return result;
    }

    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return result;
    std::string host(text.substr(0, colon));
    auto port = parse_port(text.substr(colon + 1));
    in_addr addr{};
    // The split was at the last colon, so a host that still holds one is IPv6 without brackets:
    // "::1:80" leaves "::1".
    if (!port || host.find(':') != std::string::npos ||
        ::inet_pton(AF_INET, host.c_str(), &addr) != 1) {
        return result;
    }
    // inet_pton stores the address in network byte order, while address_v4 takes a host-order
    // integer.
    result.endpoint = ip::tcp::endpoint(ip::address_v4(ntohl(addr.s_addr)), *port);
    result.error.clear();
    return result;
}

std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6()) {
        return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
    }
    return address.to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace quorl
