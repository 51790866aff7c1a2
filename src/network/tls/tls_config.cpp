/*
 * Builds the OpenSSL contexts for the accepting and the dialling side of peer TLS. Both go through
 * restrict_versions, which makes TLS 1.2 the lowest version. The server context takes its
 * certificate first and its key second, so that the final check can compare the two.
 */
#include "network/tls/tls_config.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>

#include "network/tls/openssl_error.h"
#include "util/error.h"

namespace quorl::network {

namespace asio = boost::asio;

namespace {

[[noreturn]] void throw_openssl() { throw Error::system(openssl_error_text()); }

void restrict_versions(asio::ssl::context& context) {
    if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
        throw_openssl();
    }
}

}  // namespace

std::shared_ptr<asio::ssl::context> server_tls_config(const TlsIdentity& identity) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    restrict_versions(*context);
    context->set_verify_mode(asio::ssl::verify_none);
    SSL_CTX* ctx = context->native_handle();

    // OpenSSL takes these lengths as int and long, so larger sizes are refused before the casts
    // below could cut them short.
    if (identity.certificate_der.size() > INT_MAX || identity.private_key_der.size() > LONG_MAX) {
        throw Error::system("TLS identity too large");
    }
    if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(identity.certificate_der.size()),
                                     identity.certificate_der.data()) != 1) {
        throw_openssl();
    }
    // PKCS#8, PKCS#1 and SEC1 DER are all recognised here.
    const unsigned char* key_bytes = identity.private_key_der.data();
    // The call advances the pointer it is given, hence the separate key_bytes, and returns a key
    // owned here.
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &key_bytes,
                                       static_cast<long>(identity.private_key_der.size()));
    if (key == nullptr) throw_openssl();
    // The context takes its own reference, so the key is freed whether or not this worked; the
    // result is tested only afterwards.
    int used = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) throw_openssl();
    return context;
}

std::shared_ptr<asio::ssl::context> client_tls_config() {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    restrict_versions(*context);
    context->set_verify_mode(asio::ssl::verify_peer);
    context->set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
    return context;
}

}  // namespace quorl::network
