#pragma once

#include <initializer_list>

#include "data/bytes.h"

namespace quorl::data {

// SHA3-256 (FIPS 202) over the concatenation of the given pieces, through OpenSSL's digest
// fetched once per process.
Bytes32 sha3_256(std::initializer_list<ByteView> pieces);

// View of an ASCII label's bytes, without the terminating zero.
template <std::size_t N>
ByteView label_bytes(const char (&label)[N]) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(label), N - 1);
}

}  // namespace quorl::data
