/*
 * Runs OpenSSL's setup at most once per process.
 */
#include "util/crypto_init.h"

#include <openssl/ssl.h>

#include <atomic>

namespace quorl {

bool init_crypto_provider() {
    static std::atomic<bool> done{false};
    // The atomic exchange lets just one of several concurrent callers through.
    if (done.exchange(true)) return false;  // installed once per process
    return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                            nullptr) == 1;
}

}  // namespace quorl
