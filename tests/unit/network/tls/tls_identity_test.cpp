#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "network/tls/pem_scan.h"
#include "network/tls/tls_config.h"
#include "network/tls/tls_identity.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/error.h"

namespace quorl::network {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string subject_field(X509* cert, int nid) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
    return buf;
}

TEST(TlsIdentity, FirstStartGeneratesThenLaterStartsLoad) {
    quorl::testing::TempDir tmp("quorl-tls");
    const std::string dir = (tmp.path() / "nested" / "certs").string();
    quorl::testing::LogCapture log("quorl::network::server");

    TlsIdentity first = load_or_generate_identity_blocking(dir);
    const std::string cert_path = dir + "/cert.pem", key_path = dir + "/key.pem";
    EXPECT_TRUE(log.contains(spdlog::level::info, "Generating new self-signed TLS certificates"));
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "Generated and saved TLS certificates to " + cert_path + " and " + key_path));

    struct stat key_stat {};
    ASSERT_EQ(::stat(key_path.c_str(), &key_stat), 0);
    EXPECT_EQ(key_stat.st_mode & 0777, 0600u);
    const std::string key_pem = read(key_path);
    EXPECT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

    // Subject, SAN and key type of the certificate written to disk.
    const unsigned char* der = first.certificate_der.data();
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(first.certificate_der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(subject_field(cert, NID_commonName), "Quorl Node");
    EXPECT_EQ(subject_field(cert, NID_organizationName), "Quorl P2P Network");
    EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    char group[64] = {};
    EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(cert, pub), 1);  // self-signed
    X509_free(cert);

    // A second start loads the same files and writes nothing.
    const auto cert_time = fs::last_write_time(cert_path);
    const std::string cert_pem = read(cert_path);
    TlsIdentity second = load_or_generate_identity_blocking(dir);
    EXPECT_TRUE(log.contains(spdlog::level::debug, "Loading existing TLS certificates"));
    EXPECT_EQ(second.certificate_der, first.certificate_der);
    EXPECT_EQ(second.private_key_der, first.private_key_der);
    EXPECT_EQ(read(cert_path), cert_pem);
    EXPECT_EQ(fs::last_write_time(cert_path), cert_time);
    EXPECT_NO_THROW(server_tls_config(second));

    // Only the certificate left: both are made anew.
    fs::remove(key_path);
    TlsIdentity third = load_or_generate_identity_blocking(dir);
    EXPECT_NE(third.certificate_der, first.certificate_der);
    EXPECT_NE(read(cert_path), cert_pem);
    EXPECT_NO_THROW(server_tls_config(third));
}

TEST(TlsIdentity, PemScanningRules) {
    quorl::testing::TempDir tmp("quorl-tls");
    const std::string dir = tmp.path().string();
    load_or_generate_identity_blocking(dir);
    const std::string cert_path = dir + "/cert.pem", key_path = dir + "/key.pem";
    const std::string cert_pem = read(cert_path), key_pem = read(key_path);

    auto expect_error = [&](const std::string& text) {
        try {
            load_or_generate_identity_blocking(dir);
            ADD_FAILURE() << "no error, expected " << text;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), Error::Kind::Text);
            EXPECT_EQ(e.message(), text);
        }
    };
    write(cert_path, key_pem);
    expect_error("No certificate found in " + cert_path);
    write(cert_path, cert_pem);
    write(key_path, cert_pem);
    expect_error("No private key found in " + key_path);

    // Other blocks before the wanted ones are skipped.
    write(cert_path, key_pem + "junk between blocks\n" + cert_pem);
    write(key_path, cert_pem + key_pem);
    TlsIdentity identity = load_or_generate_identity_blocking(dir);
    EXPECT_NO_THROW(server_tls_config(identity));

    // A malformed block is passed up, not skipped.
    write(key_path, "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n");
    EXPECT_THROW(load_or_generate_identity_blocking(dir), Error);

    // The three private-key kinds.
    struct Case {
        std::string pem;
        PrivateKeyKind kind;
    };
    const std::vector<Case> cases = {
        {"-----BEGIN PRIVATE KEY-----\nAAEC\n-----END PRIVATE KEY-----\n", PrivateKeyKind::Pkcs8},
        {"-----BEGIN RSA PRIVATE KEY-----\nAAEC\n-----END RSA PRIVATE KEY-----\n", PrivateKeyKind::Pkcs1Rsa},
        {"-----BEGIN EC PRIVATE KEY-----\nAAEC\n-----END EC PRIVATE KEY-----\n", PrivateKeyKind::Sec1Ec},
    };
    for (const auto& c : cases) {
        auto key = first_pem_private_key("-----BEGIN X-----\nAA==\n-----END X-----\n" + c.pem);
        ASSERT_TRUE(key.ok()) << key.error();
        ASSERT_TRUE(key.value().has_value());
        EXPECT_EQ(key.value()->kind, c.kind);
        EXPECT_EQ(key.value()->der, (data::Bytes{0, 1, 2}));
    }
    auto none = first_pem_private_key("no blocks here");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
}

}  // namespace
}  // namespace quorl::network
