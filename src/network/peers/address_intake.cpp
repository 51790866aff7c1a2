/*
 * Decides which addresses named by peers enter the node, and which local address a dial leaves
 * from. A list is filtered by trust, by whether an entry is this node, and by host; what passes
 * goes to the book and the caller alike. Recorded own addresses sit behind a mutex in unmapped
 * form, and lookups are unmapped too, so an IPv4-mapped spelling matches the plain one.
 */
#include "network/peers/address_intake.h"

#include <algorithm>

#include <set>

namespace quorl::network {

namespace ip = boost::asio::ip;

void OwnAddress::add_self(const ip::tcp::endpoint& address) {
    const ip::tcp::endpoint plain(unmapped_address(address.address()), address.port());
    std::lock_guard lock(mutex_);
    if (std::find(self_.begin(), self_.end(), plain) != self_.end()) return;
    // New addresses are appended, so at the limit a seventeenth pushes out the one recorded first.
    if (self_.size() >= kMaxSelfAddresses) self_.erase(self_.begin());
    self_.push_back(plain);
}

bool OwnAddress::is_known_self(const ip::tcp::endpoint& address) const {
    const ip::tcp::endpoint plain(unmapped_address(address.address()), address.port());
    std::lock_guard lock(mutex_);
    return std::find(self_.begin(), self_.end(), plain) != self_.end();
}

bool is_own_address(const OwnAddress& own, const ip::tcp::endpoint& address) {
    // Recorded addresses carry their own port, so they are checked before the comparison with the
    // listening port could rule them out.
    if (own.is_known_self(address)) return true;
    if (address.port() != own.port.load()) return false;
    const ip::address a = unmapped_address(address.address());
    const ip::address listening = unmapped_address(own.listening);
    if (a.is_unspecified() || a == listening) return true;
    // A node on every interface is reached on every loopback address too.
    return listening.is_unspecified() && a.is_loopback();
}

std::optional<ip::address> dial_source(const OwnAddress* own, const ip::tcp::endpoint& to) {
    if (!own || own->listening.is_unspecified()) return std::nullopt;
    if (own->listening.is_v4() != to.address().is_v4()) return std::nullopt;
    if (is_loopback_address(own->listening) != is_loopback_address(to.address())) return std::nullopt;
    return own->listening;
}

std::vector<ip::tcp::endpoint> take_in_addresses(AddressBook* book, const ip::tcp::endpoint& source,
                                                 const std::vector<ip::tcp::endpoint>& listed, const OwnAddress* own) {
    const LocalTrust trust = own ? local_trust_for(own->listening) : LocalTrust::Loopback;
    std::vector<ip::tcp::endpoint> out;
    // One address per host from one list: a host listing itself on many ports gains nothing.
    std::set<ip::address> seen;
    for (const auto& address : listed) {
        if (!may_dial_listed(source, address, trust)) continue;
        if (own && is_own_address(*own, address)) continue;
        // The host is noted only after the checks above, so an entry refused as this node does not
        // use up the place of another port on the same host.
        if (!seen.insert(unmapped_address(address.address())).second) continue;
        out.push_back(address);
    }
    if (book) {
        for (const auto& address : out) book->add(address, source);
    }
    return out;
}

}  // namespace quorl::network
