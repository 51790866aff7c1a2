/*
 * Computes SHA3-256 with OpenSSL by initialising a context, feeding it the pieces in order and
 * finalising it. The digest is shared by the whole process, while each thread reuses its own
 * context, so concurrent calls need no lock here.
 */
#include "data/sha3.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace quorl::data {

namespace {

const EVP_MD* sha3_digest() {
    // Fetching per call is slow and contends between threads; fetch once.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    // The fetch is not repeated after a failure: md stays null and later calls throw too.
    if (md == nullptr) throw std::runtime_error("OpenSSL has no SHA3-256 digest");
    return md;
}

struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Bytes32 sha3_256(std::initializer_list<ByteView> pieces) {
    thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    Bytes32 out{};
    unsigned int len = 0;
    // Initialising again also drops any state left by an earlier call that threw midway.
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha3_digest(), nullptr) != 1) {
        throw std::runtime_error("SHA3-256 initialisation failed");
    }
    for (auto piece : pieces) {
        if (!piece.empty() && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) {
            throw std::runtime_error("SHA3-256 update failed");
        }
    }
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        throw std::runtime_error("SHA3-256 finalisation failed");
    }
    return out;
}

}  // namespace quorl::data
