/*
 * An atomic counter picks the second and third octets; after 50000 calls the addresses repeat.
 */
#include "integration/support/loopback_host.h"

#include <atomic>
#include <fmt/format.h>

namespace quorl::testing {

std::string next_loopback_host() {
    static std::atomic<unsigned> next{0};
    const unsigned n = next++;
    return fmt::format("127.{}.{}.1", 20 + n % 200, n / 200 % 250);
}

}  // namespace quorl::testing
