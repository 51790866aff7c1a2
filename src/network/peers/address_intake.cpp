#include "network/peers/address_intake.h"

#include <set>

namespace quorl::network {

namespace ip = boost::asio::ip;

bool is_own_address(const OwnAddress& own, const ip::tcp::endpoint& address) {
    if (address.port() != own.port.load()) return false;
    const ip::address a = unmapped_address(address.address());
    const ip::address listening = unmapped_address(own.listening);
    if (a.is_unspecified() || a == listening) return true;
    // A node on every interface is reached on every loopback address too.
    return listening.is_unspecified() && a.is_loopback();
}

std::vector<ip::tcp::endpoint> take_in_addresses(AddressBook* book, const ip::tcp::endpoint& source,
                                                 const std::vector<ip::tcp::endpoint>& listed, const OwnAddress* own) {
    const LocalTrust trust = own ? local_trust_for(own->listening) : LocalTrust::Loopback;
    std::vector<ip::tcp::endpoint> out;
    std::set<ip::tcp::endpoint> seen;
    for (const auto& address : listed) {
        if (!may_dial_listed(source, address, trust)) continue;
        if (own && is_own_address(*own, address)) continue;
        if (!seen.insert(address).second) continue;
        out.push_back(address);
    }
    if (book) {
        for (const auto& address : out) book->add(address, source);
    }
    return out;
}

}  // namespace quorl::network
