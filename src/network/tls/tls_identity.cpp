/*
 * Provides the node's certificate and key as DER, from two PEM files in a directory or freshly
 * generated. The blocking loader takes the file path through read_text_file and the PEM scanner
 * when both files exist. Otherwise it builds a key and certificate in memory, writes both as PEM
 * and converts the same objects to DER, without reading the files back. The awaitable version runs
 * that loader through run_blocking. OpenSSL objects are held in unique_ptrs, so a throw halfway
 * through frees them.
 */
#include "network/tls/tls_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <simdjson.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "network/tls/openssl_error.h"
#include "network/tls/pem_scan.h"
#include "util/error.h"
#include "util/log.h"
#include "util/runtime.h"

namespace quorl::network {

namespace {

// Turns an OpenSSL free function into a stateless deleter type, so the unique_ptrs below stay the
// size of a plain pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void throw_openssl(std::string_view what) {
    throw Error::system(fmt::format("{}: {}", what, openssl_error_text()));
}

[[noreturn]] void throw_errno(std::string_view what, const std::string& path) {
    throw Error::system(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// stat follows symbolic links and the file type is not looked at; a failure for whatever reason
// counts as absent.
bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw_errno("Failed to read", path);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // An empty file sets the fail bit on buffer, not the bad bit on in, so it is returned as an
    // empty string and load_existing then reports that it found no PEM block.
    if (in.bad()) throw_errno("Failed to read", path);
    std::string text = buffer.str();
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        throw Error::system(fmt::format("{}: stream did not hold valid UTF-8", path));
    }
    return text;
}

// Replaces the file completely; `mode` applies from creation on, and also to a file that
// already existed with looser bits.
void write_file(const std::string& path, std::string_view text, mode_t mode) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the text
    // never lands in a link's target.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) throw_errno("Failed to write", path);
    auto close_fd = [&] { ::close(fd); };
    // The mode given to open is reduced by the umask and ignored for an existing file; fchmod sets
    // it exactly, before the first byte is written.
    if (::fchmod(fd, mode) != 0) {
        close_fd();
        throw_errno("Failed to write", path);
    }
    std::size_t done = 0;
    // write may take only part of the data: if 600 of 1000 bytes went out, the next round sends
    // the remaining 400 from offset 600. An interrupted call is repeated from the same offset.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            close_fd();
            throw_errno("Failed to write", path);
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so its result counts as well.
    if (::close(fd) != 0) throw_errno("Failed to write", path);
}

// The BIO keeps ownership of the buffer, which has no terminating zero; the text is therefore
// copied by length.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The PEM texts go to disk, while the live objects are kept for the DER conversion that follows.
struct Generated {
    std::string certificate_pem;
    std::string private_key_pem;
    X509Ptr certificate;
    PkeyPtr key;
};

// Fills in the certificate field by field and signs it last, because the signature covers all the
// other fields. Each failure throws with the name of the step.
Generated generate_self_signed() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) throw_openssl("Failed to generate key");

    X509Ptr cert(X509_new());
    if (!cert) throw_openssl("Failed to create certificate");
    // Extensions, such as the subject alternative name below, exist only in version 3
    // certificates.
    X509_set_version(cert.get(), X509_VERSION_3);

    // A random positive 64-bit serial.
    std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(BN_new());
    // With 63 random bits the top bit of an eight-byte number stays clear, so it encodes as
    // non-negative without an extra leading byte. The value is written into the serial the
    // certificate already owns.
    if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
        throw_openssl("Failed to set serial number");
    }
    // Valid from an hour ago (clock skew) until the RFC 5280 "no expiry" date: peers accept any
    // certificate, so an expiry would only break nodes that run for years.
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "99991231235959Z") != 1) {
        throw_openssl("Failed to set validity");
    }

    // This pointer belongs to the certificate, so add edits the subject in place and nothing here
    // is freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    auto add = [&](const char* field, const char* value) {
        if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value), -1, -1,
                                       0) != 1) {
            throw_openssl("Failed to set subject");
        }
    };
    add("CN", "Quorl Node");
    add("O", "Quorl P2P Network");
    // Issuer equal to subject is what marks the certificate as self-issued.
    if (X509_set_issuer_name(cert.get(), name) != 1) throw_openssl("Failed to set issuer");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    ExtPtr san(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost"));
    // X509_add_ext stores a copy, so san still owns and frees its own extension.
    if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) throw_openssl("Failed to set SAN");

    if (X509_set_pubkey(cert.get(), key.get()) != 1) throw_openssl("Failed to set public key");
    // X509_sign returns the signature length, hence the comparison with 0 rather than 1.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw_openssl("Failed to sign");

    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    if (!cert_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
        throw_openssl("Failed to encode certificate");
    }
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    if (!key_bio || PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0,
                                             nullptr, nullptr) != 1) {
        throw_openssl("Failed to encode private key");
    }
    return {bio_text(cert_bio.get()), bio_text(key_bio.get()), std::move(cert), std::move(key)};
}

// i2d_X509 runs twice: with a null target it only reports the size, then it writes into the
// buffer. It moves the pointer it is given past the output, so a copy of der.data() is passed.
data::Bytes certificate_der(X509* cert) {
    int size = i2d_X509(cert, nullptr);
    if (size <= 0) throw_openssl("Failed to encode certificate");
    data::Bytes der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    i2d_X509(cert, &out);
    return der;
}

// PKCS#8 DER of the key.
data::Bytes private_key_der(EVP_PKEY* key) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>
        info(EVP_PKEY2PKCS8(key));
    // A failed conversion leaves info null and takes the same error path as a failed size query.
    int size = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : 0;
    if (size <= 0) {
        throw Error::text(fmt::format("Failed to convert key to DER: {}", openssl_error_text()));
    }
    data::Bytes der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
    return der;
}

// Each scan has two ways to come back without a result: a failure for a malformed block, and an
// empty optional when the text has no fitting block. The key's kind is dropped because
// server_tls_config detects the format from the DER. Whether key and certificate match is also
// checked there, not here.
TlsIdentity load_existing(const std::string& cert_path, const std::string& key_path) {
    std::string cert_text = read_text_file(cert_path);
    std::string key_text = read_text_file(key_path);
    auto cert = first_pem_certificate(cert_text);
    if (!cert) throw Error::system(cert.error());
    if (!cert.value()) throw Error::text(fmt::format("No certificate found in {}", cert_path));
    auto key = first_pem_private_key(key_text);
    if (!key) throw Error::system(key.error());
    if (!key.value()) throw Error::text(fmt::format("No private key found in {}", key_path));
    return {std::move(*cert.value()), std::move(key.value()->der)};
}

}  // namespace

std::string certificate_path(const std::string& dir) { return fmt::format("{}/cert.pem", dir); }
std::string private_key_path(const std::string& dir) { return fmt::format("{}/key.pem", dir); }

TlsIdentity load_or_generate_identity_blocking(const std::string& dir) {
    auto& log = log::target(log::kNetworkServer);
    const std::string cert_path = certificate_path(dir);
    const std::string key_path = private_key_path(dir);

    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Error::system(fmt::format("Failed to create {}: {}", dir, ec.message()));

    // One file alone is not enough: if either is missing, a new pair is generated and the
    // remaining file is overwritten.
    if (exists(cert_path) && exists(key_path)) {
        log.debug("Loading existing TLS certificates");
        return load_existing(cert_path, key_path);
    }

    log.info("Generating new self-signed TLS certificates");
    Generated generated = generate_self_signed();
    write_file(cert_path, generated.certificate_pem, 0644);
    write_file(key_path, generated.private_key_pem, 0600);
    log.info("Generated and saved TLS certificates to {} and {}", cert_path, key_path);
    return {certificate_der(generated.certificate.get()), private_key_der(generated.key.get())};
}

// dir is taken by value so that the string lives in the coroutine frame and does not depend on the
// caller's copy.
boost::asio::awaitable<TlsIdentity> load_or_generate_identity(std::string dir) {
    // Named first: g++ 12 destroys by-copy captures of a temporary inside co_await twice.
    auto load = [dir = std::move(dir)] { return load_or_generate_identity_blocking(dir); };
    co_return co_await runtime::run_blocking(std::move(load));
}

}  // namespace quorl::network
