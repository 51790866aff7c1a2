#pragma once

#include <cstdint>

namespace quorl::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
std::uint16_t free_port();

// Whether something on 127.0.0.1 accepts a TCP connection on `port` now.
bool accepts_connections(std::uint16_t port);

}  // namespace quorl::testing
