/*
 * Lays out the 35 raw bytes of an address around a random 32-byte key, hashes them for the
 * checksum, then encodes the result in base32 by hand.
 */
#include "integration/support/onion_address.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <string_view>

namespace quorl::testing {

std::string random_onion_address() {
    // address = base32(pubkey || checksum[0..2] || 0x03), checksum = SHA3-256(".onion checksum" || pubkey || 0x03)
    std::array<unsigned char, 35> raw{};
    if (RAND_bytes(raw.data(), 32) != 1) throw std::runtime_error("RAND_bytes failed");
    // Set before hashing, because the digest covers this byte too.
    raw[34] = 3;
    constexpr std::string_view kLabel = ".onion checksum";
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha3_256(), nullptr);
    EVP_DigestUpdate(ctx, kLabel.data(), kLabel.size());
    EVP_DigestUpdate(ctx, raw.data(), 32);
    EVP_DigestUpdate(ctx, &raw[34], 1);
    EVP_DigestFinal_ex(ctx, digest.data(), &length);
    EVP_MD_CTX_free(ctx);
    raw[32] = digest[0];
    raw[33] = digest[1];
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    // 35 bytes are 280 bits, exactly 56 characters of 5 bits, so nothing is left over to pad. Bits
    // already written stay in the upper part of buffer, and & 31 masks them off.
    for (unsigned char byte : raw) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    return out + ".onion";
}

}  // namespace quorl::testing
