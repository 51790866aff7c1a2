/*
 * Fills the caller's buffer in place through RAND_bytes; any result but 1 becomes an exception
 * whose text is OpenSSL's earliest queued error.
 */
#include "util/random_bytes.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "util/error.h"

namespace quorl {

void random_bytes(std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        throw Error::system(text);
    }
}

}  // namespace quorl
