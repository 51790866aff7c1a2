#pragma once

#include "util/log.h"

namespace quorl::network {

// The log of the node's peer server: its listener, links, intake and sync answers.
inline spdlog::logger& server_log() { return log::target(log::kNetworkServer); }

}  // namespace quorl::network
