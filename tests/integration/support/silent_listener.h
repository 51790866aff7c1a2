#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

namespace quorl::testing {

// A TCP listener on ip:port that never accepts and never speaks: the kernel completes up to
// `backlog` connections for it (0 still lets one in) and the rest wait or are dropped.
class SilentListener {
public:
    SilentListener(const std::string& ip, std::uint16_t port, int backlog) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, backlog) == 0;
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentListener(SilentListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), ok_(other.ok_) {}
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    bool ok() const { return ok_; }
    // A connection waits in the backlog: someone dialled this address.
    bool dialled() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace quorl::testing
