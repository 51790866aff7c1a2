#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "network/peers/address_book.h"

namespace quorl::network {

// The node's outgoing links from the first dial to their end, so that dials in progress count
// against the link target and one address is never dialled twice at once. Tells the address
// book how each attempt went. Thread-safe.
class OutgoingLinks {
public:
    explicit OutgoingLinks(std::shared_ptr<AddressBook> book = nullptr) : book_(std::move(book)) {}

    // A dial to `addr` begins; false when a link to it is already dialling or up.
    bool begin(const boost::asio::ip::tcp::endpoint& addr);
    // The dial completed its TLS handshake.
    void established(const boost::asio::ip::tcp::endpoint& addr);
    // The link ended; one that never came up counts as a failed attempt.
    void ended(const boost::asio::ip::tcp::endpoint& addr);

    // Dials in progress and links up.
    std::size_t count() const;
    std::vector<boost::asio::ip::tcp::endpoint> addresses() const;
    std::vector<boost::asio::ip::tcp::endpoint> established_addresses() const;
    // The network groups (network_group) of every dial and link.
    std::set<std::string> groups() const;

    const std::shared_ptr<AddressBook>& book() const { return book_; }

private:
    std::shared_ptr<AddressBook> book_;
    mutable std::mutex mutex_;
    std::map<boost::asio::ip::tcp::endpoint, bool> links_;  // address -> established
};

}  // namespace quorl::network
