/*
 * Builds P-256 certificates: new_certificate fills in the fields that every certificate shares,
 * and the two public builders then set the issuer, add extensions and sign last, because the
 * signature covers everything set before it. Each OpenSSL step that reports failure goes through
 * check, which turns it into std::runtime_error. PEM export writes into a memory BIO whose
 * contents bio_text copies into a string.
 */
#include "veltrane/crypto/certificates.hpp"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace veltrane {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate authority: ") + what + " failed");
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // BIO_get_mem_data answers the length and points `data` into the BIO's own buffer, which the
    // string copies before the caller frees the BIO.
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Both issuer and subject are set so that values such as "hash" and "keyid" can derive the key
    // identifiers from their keys.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores its own copy, so the local extension is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A version 3 certificate with a random serial, the validity and the subject's name and key;
// the issuer, the extensions and the signature are the caller's.
X509Ptr new_certificate(const std::string& common_name, EVP_PKEY* subject_key, std::chrono::hours valid_for) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field is zero-based: 2 means version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit keeps the serial a positive ASN.1 integer.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // notBefore is 3600 seconds before now; notAfter is valid_for from now, so 24 hours gives
    // 86400 seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(std::chrono::seconds(valid_for).count()));
    X509_set_pubkey(cert.get(), subject_key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // A length of -1 lets OpenSSL take the name's length up to its terminating zero.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    return cert;
}

}  // namespace

PKeyPtr new_certificate_key() {
    PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

X509Ptr new_ca_certificate(const std::string& common_name, EVP_PKEY* key, std::chrono::hours valid_for) {
    X509Ptr ca = new_certificate(common_name, key, valid_for);
    // Self-signed: the issuer is the certificate's own subject, and add_extension gets it as both
    // issuer and subject.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), key, EVP_sha256()) > 0, "CA signature");
    return ca;
}

X509Ptr issue_server_certificate(X509* ca, EVP_PKEY* ca_key, const std::string& common_name, EVP_PKEY* subject_key,
                                 std::chrono::hours valid_for, const std::vector<std::string>& alt_names) {
    X509Ptr cert = new_certificate(common_name, subject_key, valid_for);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
    add_extension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), ca, NID_ext_key_usage, "serverAuth");
    // "keyid" copies the issuer's subject key identifier, which new_ca_certificate sets with
    // "hash".
    add_extension(cert.get(), ca, NID_authority_key_identifier, "keyid");
    if (!alt_names.empty()) {
        std::string list;
        for (const auto& n : alt_names) list += (list.empty() ? "" : ",") + n;
        add_extension(cert.get(), ca, NID_subject_alt_name, list);
    }
    check(X509_sign(cert.get(), ca_key, EVP_sha256()) > 0, "server signature");
    return cert;
}

std::string certificate_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    return bio_text(bio.get());
}

std::string private_key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher and password leave the key unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    return bio_text(bio.get());
}

}  // namespace veltrane
