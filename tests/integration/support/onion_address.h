#pragma once

#include <string>

namespace quorl::testing {

// A well-formed v3 onion address (valid checksum) for a random key that no service uses.
std::string random_onion_address();

}  // namespace quorl::testing
