/*
 * Finds the first certificate or private key in PEM text and returns its decoded bytes. Both
 * lookups run the same scan with a different test on the block label. The result has three states:
 * a failure for unreadable input, an empty optional when no block matches, or the block found.
 * Blocks after the match are never read, so damage there goes unnoticed.
 */
#include "network/tls/pem_scan.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "network/tls/openssl_error.h"

namespace quorl::network {

namespace {

struct PemBlock {
    std::string name;
    data::Bytes der;
};

// Walks the PEM blocks of `text` in order and stops at the first one `want` accepts. OpenSSL
// ends a clean scan with "no start line"; any other failure is a syntax error passed up.
template <class Want>
Expected<std::optional<PemBlock>> scan(std::string_view text, Want want) {
    // BIO_new_mem_buf takes an int length, and a negative one would make it look for a terminating
    // zero, which a string_view need not have.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return Expected<std::optional<PemBlock>>::failure("PEM text too large");
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    if (!bio) return Expected<std::optional<PemBlock>>::failure(openssl_error_text());
    // Errors left by earlier calls must go, so that the code read after a failed read belongs to
    // this scan.
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* body = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &body, &length) != 1) {
            unsigned long error = ERR_peek_last_error();
            // Also reached when the text is empty or holds no PEM at all, so that counts as
            // nothing found, not as a failure.
            if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return std::optional<PemBlock>{};
            }
            return Expected<std::optional<PemBlock>>::failure(openssl_error_text());
        }
        // Copies label and body first, because the buffers OpenSSL allocated are freed right
        // after.
        PemBlock block{name, data::Bytes(body, body + length)};
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(body);
        if (want(block.name)) return std::optional<PemBlock>(std::move(block));
    }
}

}  // namespace

Expected<std::optional<data::Bytes>> first_pem_certificate(std::string_view text) {
    auto block = scan(text, [](const std::string& name) { return name == "CERTIFICATE"; });
    if (!block) return Expected<std::optional<data::Bytes>>::failure(block.error());
    if (!block.value()) return std::optional<data::Bytes>{};
    return std::optional<data::Bytes>(std::move(block.value()->der));
}

Expected<std::optional<PemPrivateKey>> first_pem_private_key(std::string_view text) {
    // Labels must match exactly; a block labelled ENCRYPTED PRIVATE KEY is passed over like a
    // certificate.
    auto kind_of = [](const std::string& name) -> std::optional<PrivateKeyKind> {
        if (name == "PRIVATE KEY") return PrivateKeyKind::Pkcs8;
        if (name == "RSA PRIVATE KEY") return PrivateKeyKind::Pkcs1Rsa;
        if (name == "EC PRIVATE KEY") return PrivateKeyKind::Sec1Ec;
        return std::nullopt;
    };
    auto block = scan(text, [&](const std::string& name) { return kind_of(name).has_value(); });
    if (!block) return Expected<std::optional<PemPrivateKey>>::failure(block.error());
    if (!block.value()) return std::optional<PemPrivateKey>{};
    // Dereferencing kind_of is valid here because scan accepted the block by the same function.
    return std::optional<PemPrivateKey>(
        PemPrivateKey{*kind_of(block.value()->name), std::move(block.value()->der)});
}

}  // namespace quorl::network
