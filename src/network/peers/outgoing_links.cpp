#include "network/peers/outgoing_links.h"

#include <chrono>

#include "network/peers/network_group.h"

namespace quorl::network {

namespace {

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool OutgoingLinks::begin(const boost::asio::ip::tcp::endpoint& addr) {
    std::lock_guard lock(mutex_);
    return links_.emplace(addr, false).second;
}

void OutgoingLinks::established(const boost::asio::ip::tcp::endpoint& addr) {
    {
        std::lock_guard lock(mutex_);
        auto it = links_.find(addr);
        if (it != links_.end()) it->second = true;
    }
    if (book_) book_->mark_good(addr, unix_now());
}

void OutgoingLinks::ended(const boost::asio::ip::tcp::endpoint& addr) {
    bool was_up = false;
    {
        std::lock_guard lock(mutex_);
        auto it = links_.find(addr);
        if (it == links_.end()) return;
        was_up = it->second;
        links_.erase(it);
    }
    if (!was_up && book_) book_->mark_failed(addr, unix_now());
}

std::size_t OutgoingLinks::count() const {
    std::lock_guard lock(mutex_);
    return links_.size();
}

std::vector<boost::asio::ip::tcp::endpoint> OutgoingLinks::addresses() const {
    std::lock_guard lock(mutex_);
    std::vector<boost::asio::ip::tcp::endpoint> out;
    for (const auto& [addr, up] : links_) out.push_back(addr);
    return out;
}

std::vector<boost::asio::ip::tcp::endpoint> OutgoingLinks::established_addresses() const {
    std::lock_guard lock(mutex_);
    std::vector<boost::asio::ip::tcp::endpoint> out;
    for (const auto& [addr, up] : links_) {
        if (up) out.push_back(addr);
    }
    return out;
}

std::set<std::string> OutgoingLinks::groups() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& [addr, up] : links_) out.insert(network_group(addr.address()));
    return out;
}

}  // namespace quorl::network
