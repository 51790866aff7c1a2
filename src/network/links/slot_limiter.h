#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorl::network {

// Caps of a SlotLimiter. A host is an IPv4 address or an IPv6 /64 (one customer's hosts); a
// group is network_group's (IPv4 /16, IPv6 /32).
struct SlotLimits {
    std::size_t total = 0;
    std::size_t per_group = std::numeric_limits<std::size_t>::max();
    std::size_t per_host = std::numeric_limits<std::size_t>::max();
};

// Why a slot was not given.
enum class SlotRefusal { Host, Group, Total };

// A counted capacity (handshakes in progress, peer slots), held per host, per network group and
// in total. A slot is taken before any waiting and given back by its guard, however the work
// that holds it ends. Thread-safe; the lock covers in-memory work only.
class SlotLimiter : public std::enable_shared_from_this<SlotLimiter> {
public:
    static std::shared_ptr<SlotLimiter> make(SlotLimits limits) {
        return std::shared_ptr<SlotLimiter>(new SlotLimiter(limits));
    }

    class Slot {
    public:
        Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) {}
        Slot& operator=(Slot&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::move(other.owner_);
                id_ = other.id_;
            }
            return *this;
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }

        // Gives the slot back early; nothing when it was displaced already.
        void release() {
            if (owner_) owner_->give_back(id_);
            owner_.reset();
        }

    private:
        friend class SlotLimiter;
        Slot(std::shared_ptr<SlotLimiter> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
        std::shared_ptr<SlotLimiter> owner_;
        std::uint64_t id_ = 0;
    };

    struct Taken {
        std::optional<Slot> slot;
        SlotRefusal refusal = SlotRefusal::Total;  // when there is no slot
        // The host whose slot was given up to make room, when one was.
        std::optional<boost::asio::ip::address> displaced;
    };

    // A slot for `address`, or the cap that refused it. The host and group caps always refuse.
    // When only the total is full and `on_displaced` is given, the oldest displaceable slot of
    // the group holding the most slots is taken back instead (its own on_displaced is called,
    // outside the lock) and the newcomer gets it; a slot taken without on_displaced is never
    // displaced.
    Taken take(const boost::asio::ip::address& address, std::function<void()> on_displaced = {});
    // A slot beyond the total, for a newcomer that replaces an evicted holder whose own slot
    // comes back as soon as its work ends.
    Slot take_beyond_limit(const boost::asio::ip::address& address);

    const SlotLimits& limits() const { return limits_; }
    std::size_t in_use() const;
    std::size_t in_use_by_host(const boost::asio::ip::address& address) const;
    std::size_t in_use_by_group(const boost::asio::ip::address& address) const;
    bool full() const { return in_use() >= limits_.total; }

private:
    struct Holder {
        std::string host;
        std::string group;
        std::function<void()> on_displaced;
    };
    explicit SlotLimiter(SlotLimits limits) : limits_(limits) {}
    Slot place_locked(const std::string& host, const std::string& group, std::function<void()> on_displaced);
    void give_back(std::uint64_t id);
    void forget_locked(std::map<std::uint64_t, Holder>::iterator it);

    const SlotLimits limits_;
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Holder> holders_;  // by id: oldest first
    std::map<std::string, std::size_t> per_host_;
    std::map<std::string, std::size_t> per_group_;
};

// The host key of an address: an IPv4 address (mapped ones too) as itself, an IPv6 one as its /64.
std::string host_key(const boost::asio::ip::address& address);

}  // namespace quorl::network
