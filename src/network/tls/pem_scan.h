#pragma once

#include <optional>
#include <string_view>

#include "data/bytes.h"
#include "util/expected.h"

namespace quorl::network {

// Kinds of private-key PEM blocks a node accepts for its TLS key.
enum class PrivateKeyKind { Pkcs8, Pkcs1Rsa, Sec1Ec };

struct PemPrivateKey {
    PrivateKeyKind kind;
    data::Bytes der;
};

// The DER of the first CERTIFICATE block in `text`, skipping blocks of other kinds. Nothing
// when the text has no such block; a failure when a block is malformed (the PEM error text).
Expected<std::optional<data::Bytes>> first_pem_certificate(std::string_view text);

// The first PKCS#8, PKCS#1 RSA or SEC1 EC private-key block in `text`, with the same rules.
Expected<std::optional<PemPrivateKey>> first_pem_private_key(std::string_view text);

}  // namespace quorl::network
