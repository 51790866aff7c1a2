#pragma once

#include <cstddef>

namespace quorl::client {

// A uniformly random index below `count` (count > 0) from the CSPRNG. Throws quorl::Error with
// OpenSSL's message if the generator fails.
std::size_t random_index(std::size_t count);

}  // namespace quorl::client
