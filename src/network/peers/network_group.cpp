#include "network/peers/network_group.h"

#include <fmt/format.h>

namespace quorl::network {

namespace ip = boost::asio::ip;

namespace {

// An IPv4-mapped IPv6 address as its IPv4 address; anything else unchanged.
ip::address unmapped(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

bool is_local_v4(const ip::address_v4& a) {
    const auto b = a.to_bytes();
    return a.is_loopback() || a.is_unspecified() || a.is_multicast() || b[0] == 10 ||
           (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

}  // namespace

std::string network_group(const ip::address& address) {
    const ip::address a = unmapped(address);
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return fmt::format("{}.{}", b[0], b[1]);
    }
    const auto b = a.to_v6().to_bytes();
    return fmt::format("{:02x}{:02x}:{:02x}{:02x}::/32", b[0], b[1], b[2], b[3]);
}

bool is_local_address(const ip::address& address) {
    const ip::address a = unmapped(address);
    if (a.is_v4()) return is_local_v4(a.to_v4());
    const auto v6 = a.to_v6();
    const auto b = v6.to_bytes();
    return v6.is_loopback() || v6.is_unspecified() || v6.is_multicast() || v6.is_link_local() ||
           (b[0] & 0xFE) == 0xFC;
}

bool may_dial_listed(const ip::tcp::endpoint& source, const ip::tcp::endpoint& listed) {
    const ip::address a = unmapped(listed.address());
    if (listed.port() == 0 || a.is_unspecified() || a.is_multicast()) return false;
    if (is_local_address(source.address())) return true;
    return !is_local_address(a);
}

}  // namespace quorl::network
