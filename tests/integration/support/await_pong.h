#pragma once

#include <boost/asio/awaitable.hpp>

#include "network/tls/tls_connect.h"

namespace quorl::testing {

// Sends a Ping and reads until the node's Pong, skipping what a Quorl node sends at link-up
// (features, offers, announcements). The node reads its links in order, so every frame written
// before the Ping has been read once this returns true; false when the node closed the link first.
boost::asio::awaitable<bool> ping_and_await_pong(network::TlsStream& stream);

}  // namespace quorl::testing
