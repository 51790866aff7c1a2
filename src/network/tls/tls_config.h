#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "network/tls/tls_identity.h"

namespace quorl::network {

// Server side of peer TLS: TLS 1.2 and 1.3, no client certificate requested, the node's one
// certificate. Throws Error::system with OpenSSL's text when the key does not fit the
// certificate or cannot be used.
std::shared_ptr<boost::asio::ssl::context> server_tls_config(const TlsIdentity& identity);

// Client side of peer TLS: TLS 1.2 and 1.3, no client certificate. Any server certificate is
// accepted (node certificates are self-signed and distributed nowhere); the handshake
// signatures are still verified by TLS against the presented key. The caller sets the SNI name.
std::shared_ptr<boost::asio::ssl::context> client_tls_config();

}  // namespace quorl::network
