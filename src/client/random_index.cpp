/*
 * Draws 64-bit values from OpenSSL's generator until one lies below a multiple of the count, then
 * takes the remainder as the index.
 */
#include "client/random_index.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdint>
#include <limits>

#include "util/error.h"

namespace quorl::client {

std::size_t random_index(std::size_t count) {
    // Rejection sampling: values in the incomplete last block would favour small indexes.
    const std::uint64_t n = count;
    // For n = 10 the remainder is 5, so the six highest values are drawn again. n must not be 0,
    // since % divides by it.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
    for (;;) {
        std::uint64_t value = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
            char text[256];
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            throw Error::system(text);
        }
        if (value < limit) return static_cast<std::size_t>(value % n);
    }
}

}  // namespace quorl::client
