/*
 * Turns OpenSSL's thread-local error queue into text, reading the newest code before clearing,
 * since clearing discards it.
 */
#include "network/tls/openssl_error.h"

#include <openssl/err.h>

#include <array>

namespace quorl::network {

std::string openssl_error_text() {
    unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    if (error == 0) return "unknown OpenSSL error";
    std::array<char, 256> buffer{};
    ERR_error_string_n(error, buffer.data(), buffer.size());
    return buffer.data();
}

}  // namespace quorl::network
