#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quorl::network {

// A capacity counted per remote IP address (handshakes in progress from one host). A slot is
// taken before any waiting and given back by its guard, however the work that holds it ends.
class AddressSlots : public std::enable_shared_from_this<AddressSlots> {
public:
    static std::shared_ptr<AddressSlots> make(std::size_t per_address) {
        return std::shared_ptr<AddressSlots>(new AddressSlots(per_address));
    }

    class Slot {
    public:
        Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)), address_(other.address_) {}
        Slot& operator=(Slot&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::move(other.owner_);
                address_ = other.address_;
            }
            return *this;
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }

        void release() {
            if (owner_) owner_->give_back(address_);
            owner_.reset();
        }

    private:
        friend class AddressSlots;
        Slot(std::shared_ptr<AddressSlots> owner, boost::asio::ip::address address)
            : owner_(std::move(owner)), address_(address) {}
        std::shared_ptr<AddressSlots> owner_;
        boost::asio::ip::address address_;
    };

    // A slot for `address`, or nothing when it already holds per_address of them.
    std::optional<Slot> take(const boost::asio::ip::address& address) {
        std::lock_guard lock(mutex_);
        std::size_t& used = in_use_[address];
        if (used >= per_address_) return std::nullopt;
        ++used;
        return Slot(shared_from_this(), address);
    }

    std::size_t per_address() const { return per_address_; }
    std::size_t in_use(const boost::asio::ip::address& address) const {
        std::lock_guard lock(mutex_);
        auto it = in_use_.find(address);
        return it == in_use_.end() ? 0 : it->second;
    }

private:
    explicit AddressSlots(std::size_t per_address) : per_address_(per_address) {}
    void give_back(const boost::asio::ip::address& address) {
        std::lock_guard lock(mutex_);
        auto it = in_use_.find(address);
        if (it == in_use_.end()) return;
        if (--it->second == 0) in_use_.erase(it);
    }

    const std::size_t per_address_;
    mutable std::mutex mutex_;
    std::map<boost::asio::ip::address, std::size_t> in_use_;
};

}  // namespace quorl::network
