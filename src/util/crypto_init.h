#pragma once

namespace quorl {

// Initialises OpenSSL's TLS and crypto library once for the process, before any TLS object
// exists. Returns false when initialisation fails.
bool init_crypto_provider();

}  // namespace quorl
