#pragma once

#include <string>

namespace quorl::network {

// The text of the most recent OpenSSL error on this thread (the error queue is then cleared).
std::string openssl_error_text();

}  // namespace quorl::network
