#include "tests/support/test_ca.hpp"

#include "veltrane/crypto/openssl_handles.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace veltrane::testing {
namespace {

using KeyPtr = veltrane::PKeyPtr;
using CertPtr = veltrane::X509Ptr;
using veltrane::BioPtr;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

KeyPtr new_key() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

std::string to_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string to_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertPtr new_certificate(const std::string& common_name, EVP_PKEY* subject_key) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), subject_key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    return cert;
}

}  // namespace

struct TestCa::Impl {
    KeyPtr key;
    CertPtr cert;
};

TestCa::TestCa() : _impl(new Impl) {
    _impl->key = new_key();
    _impl->cert = new_certificate("veltrane test CA", _impl->key.get());
    X509* cert = _impl->cert.get();
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
    check(X509_sign(cert, _impl->key.get(), EVP_sha256()) > 0, "CA signature");
    _cert_pem = to_pem(cert);
}

TestCa::~TestCa() { delete _impl; }

IssuedCertificate TestCa::issue(const std::vector<std::string>& alt_names) const {
    KeyPtr key = new_key();
    CertPtr cert = new_certificate("veltrane test server", key.get());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(_impl->cert.get()));
    add_extension(cert.get(), _impl->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), _impl->cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), _impl->cert.get(), NID_authority_key_identifier, "keyid");
    if (!alt_names.empty()) {
        std::string list;
        for (const auto& n : alt_names) list += (list.empty() ? "" : ",") + n;
        add_extension(cert.get(), _impl->cert.get(), NID_subject_alt_name, list);
    }
    check(X509_sign(cert.get(), _impl->key.get(), EVP_sha256()) > 0, "server signature");
    return {to_pem(cert.get()), to_pem(key.get())};
}

const TestCa& TestCa::trusted() {
    static const TestCa& ca = [] () -> const TestCa& {
        static TestCa instance;
        char dir_template[] = "/tmp/veltrane-test-ca-XXXXXX";
        check(::mkdtemp(dir_template) != nullptr, "mkdtemp");
        const std::filesystem::path dir = dir_template;
        const auto file = dir / "ca.pem";
        std::ofstream(file) << instance.cert_pem();
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
        ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
        // The folder goes when the process ends.
        static const struct Remove {
            std::filesystem::path dir;
            ~Remove() {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        } remove{dir};
        return instance;
    }();
    return ca;
}

}  // namespace veltrane::testing
