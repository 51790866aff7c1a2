#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "data/bytes.h"

namespace quorl::network {

// The node's TLS server identity: its certificate and private key, both DER.
struct TlsIdentity {
    data::Bytes certificate_der;
    data::Bytes private_key_der;
};

// "{dir}/cert.pem" and "{dir}/key.pem".
std::string certificate_path(const std::string& dir);
std::string private_key_path(const std::string& dir);

// Loads the identity from `dir` (used as given, no "~" expansion) when both PEM files exist;
// otherwise generates a self-signed P-256 certificate (CN "Quorl Node", O "Quorl P2P Network",
// DNS SAN "localhost") and writes both files, the key unencrypted PKCS#8 with mode 0600.
// Throws quorl::Error. Blocking.
TlsIdentity load_or_generate_identity_blocking(const std::string& dir);

// The same on the runtime's blocking pool.
boost::asio::awaitable<TlsIdentity> load_or_generate_identity(std::string dir);

}  // namespace quorl::network
