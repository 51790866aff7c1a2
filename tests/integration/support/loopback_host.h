#pragma once

#include <string>

namespace quorl::testing {

// A loopback address of its own on each call, each in a /16 of its own (127.20.0.1,
// 127.21.0.1, ... then 127.20.1.1, ...): nodes on one machine that listen and dial from such
// addresses are distinct hosts in distinct networks to each other, as on the Internet.
std::string next_loopback_host();

}  // namespace quorl::testing
