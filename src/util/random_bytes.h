#pragma once

#include <cstdint>
#include <span>

namespace quorl {

// Fills `out` from OpenSSL's cryptographically secure generator. Throws Error::system with
// OpenSSL's reason when the generator fails.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace quorl
