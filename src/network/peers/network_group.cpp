/*
 * Sorts IP addresses into network groups and into local or public ones, and decides from that
 * whether an address named by a peer may be dialled. The public functions first turn an
 * IPv4-mapped IPv6 address into its IPv4 form, so both spellings get the same answer.
 * local_trust_for turns the listening address into a trust level, which may_dial_listed weighs
 * against where the naming peer sits. The code keeps no state.
 */
#include "network/peers/network_group.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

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

bool in_v4(const ip::address_v4& a, std::uint32_t network, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a.to_uint() & mask) == (network & mask);
}

// Ranges that only mean something near whoever names them: loopback, private, link-local,
// shared (carrier-grade NAT), the protocol-assignment and benchmarking ranges.
bool is_local_v4(const ip::address_v4& a) {
    return in_v4(a, 0x7F000000, 8) || in_v4(a, 0x0A000000, 8) || in_v4(a, 0xAC100000, 12) ||
           in_v4(a, 0xC0A80000, 16) || in_v4(a, 0xA9FE0000, 16) || in_v4(a, 0x64400000, 10) ||
           in_v4(a, 0xC0000000, 24) || in_v4(a, 0xC6120000, 15);
}

// Never a node: "this network" 0/8, the reserved 240/4 (broadcast included), multicast.
bool is_unusable_v4(const ip::address_v4& a) {
    return in_v4(a, 0x00000000, 8) || in_v4(a, 0xF0000000, 4) || a.is_multicast();
}

// The IPv4 address inside a NAT64 (64:ff9b::/96) or 6to4 (2002::/16) address.
std::optional<ip::address_v4> embedded_v4(const ip::address_v6& a) {
    const auto b = a.to_bytes();
    const std::array<std::uint8_t, 12> nat64 = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    // The NAT64 prefix fills the first 12 bytes and leaves the IPv4 address in the last 4; 6to4
    // puts it right behind its 2-byte prefix, so 2002:0a00:0001:: yields 10.0.0.1.
    if (std::equal(nat64.begin(), nat64.end(), b.begin())) {
        return ip::address_v4(ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]});
    }
    if (b[0] == 0x20 && b[1] == 0x02) return ip::address_v4(ip::address_v4::bytes_type{b[2], b[3], b[4], b[5]});
    return std::nullopt;
}

}  // namespace

std::string network_group(const ip::address& address) {
    const ip::address a = unmapped(address);
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return fmt::format("{}.{}", b[0], b[1]);
    }
    const auto b = a.to_v6().to_bytes();
    // Zero padding keeps the text uniform: 2001:db8::1 gives 2001:0db8::/32.
    return fmt::format("{:02x}{:02x}:{:02x}{:02x}::/32", b[0], b[1], b[2], b[3]);
}

ip::address unmapped_address(const ip::address& address) { return unmapped(address); }

bool is_local_address(const ip::address& address) {
    const ip::address a = unmapped(address);
    if (a.is_v4()) return is_local_v4(a.to_v4()) || a.to_v4().is_unspecified();
    const auto v6 = a.to_v6();
    const auto b = v6.to_bytes();
    if (auto inside = embedded_v4(v6)) return is_local_v4(*inside) || is_unusable_v4(*inside);
    // fc00::/7 unique local, fec0::/10 the former site-local.
    return v6.is_loopback() || v6.is_unspecified() || v6.is_multicast() || v6.is_link_local() ||
           (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0);
}

bool is_loopback_address(const ip::address& address) { return unmapped(address).is_loopback(); }

LocalTrust local_trust_for(const ip::address& listening) {
    const ip::address a = unmapped(listening);
    if (a.is_unspecified()) return LocalTrust::Loopback;
    return is_local_address(a) ? LocalTrust::Local : LocalTrust::None;
}

bool may_dial_listed(const ip::tcp::endpoint& source, const ip::tcp::endpoint& listed, LocalTrust trust) {
    const ip::address a = unmapped(listed.address());
    if (listed.port() == 0 || a.is_unspecified() || a.is_multicast()) return false;
    if (a.is_v4() && is_unusable_v4(a.to_v4())) return false;
    if (!is_local_address(a)) return true;
    switch (trust) {
        case LocalTrust::None:
            return false;
        case LocalTrust::Loopback:
            return is_loopback_address(source.address()) && a.is_loopback();
        case LocalTrust::Local:
            return is_local_address(source.address());
    }
    return false;
}

}  // namespace quorl::network
