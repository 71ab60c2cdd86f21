#include "tools/devnet/certificates.hpp"

#include "veltrane/credential_files.hpp"
#include "veltrane/crypto/openssl_handles.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace veltrane::devnet {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate authority: ") + what + " failed");
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

BioPtr memory_bio(const std::string& text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    check(bio != nullptr, "BIO");
    return bio;
}

PKeyPtr read_key(const std::string& pem) {
    if (pem.empty()) return nullptr;
    return PKeyPtr(PEM_read_bio_PrivateKey(memory_bio(pem).get(), nullptr, nullptr, nullptr));
}

X509Ptr read_cert(const std::string& pem) {
    if (pem.empty()) return nullptr;
    return X509Ptr(PEM_read_bio_X509(memory_bio(pem).get(), nullptr, nullptr, nullptr));
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string to_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    return bio_text(bio.get());
}

std::string to_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    return bio_text(bio.get());
}

PKeyPtr new_key() {
    PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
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

X509Ptr new_certificate(const std::string& common_name, EVP_PKEY* subject_key, long valid_days) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_days * 24 * 3600);
    X509_set_pubkey(cert.get(), subject_key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    return cert;
}

bool is_ip_address(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The subjectAltName entries for the host being listened on.
std::vector<std::string> alt_names(const std::string& listen_host) {
    std::vector<std::string> names{"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
    if (!listen_host.empty() && listen_host != "0.0.0.0" && listen_host != "::") {
        const std::string entry = (is_ip_address(listen_host) ? "IP:" : "DNS:") + listen_host;
        bool known = false;
        for (const auto& n : names) known = known || n == entry;
        if (!known) names.push_back(entry);
    }
    return names;
}

bool still_valid(X509* cert) { return X509_cmp_current_time(X509_get0_notAfter(cert)) > 0; }

bool names_host(X509* cert, const std::string& host) {
    if (host.empty() || host == "0.0.0.0" || host == "::") return true;
    if (is_ip_address(host)) return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
    return X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1;
}

}  // namespace

ServerIdentity ensure_certificates(const std::filesystem::path& folder, const std::string& listen_host) {
    const auto ca_file = folder / "ca.pem";
    const auto ca_key_file = folder / "ca-key.pem";
    const auto server_file = folder / "server.pem";
    const auto server_key_file = folder / "server-key.pem";

    std::string ca_pem = read_file(ca_file);
    PKeyPtr ca_key = read_key(read_file(ca_key_file));
    X509Ptr ca = read_cert(ca_pem);
    bool new_ca = false;
    if (!ca || !ca_key || X509_check_private_key(ca.get(), ca_key.get()) != 1 || !still_valid(ca.get())) {
        ca_key = new_key();
        ca = new_certificate("veltrane-devnet local CA", ca_key.get(), 3650);
        X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
        add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
        check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");
        ca_pem = to_pem(ca.get());
        write_file_atomically(ca_key_file, to_pem(ca_key.get()), FileAccess::owner_only);
        write_file_atomically(ca_file, ca_pem, FileAccess::standard);
        new_ca = true;
    }

    std::string server_pem = read_file(server_file);
    std::string server_key_pem = read_file(server_key_file);
    X509Ptr server = read_cert(server_pem);
    PKeyPtr server_key = read_key(server_key_pem);
    const bool reusable = !new_ca && server && server_key && X509_check_private_key(server.get(), server_key.get()) == 1 &&
                          still_valid(server.get()) && names_host(server.get(), listen_host) &&
                          X509_verify(server.get(), X509_get0_pubkey(ca.get())) == 1;
    if (!reusable) {
        server_key = new_key();
        server = new_certificate("veltrane-devnet", server_key.get(), 825);
        X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
        add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
        add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
        add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
        std::string list;
        for (const auto& n : alt_names(listen_host)) list += (list.empty() ? "" : ",") + n;
        add_extension(server.get(), ca.get(), NID_subject_alt_name, list);
        check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");
        server_pem = to_pem(server.get());
        server_key_pem = to_pem(server_key.get());
        write_file_atomically(server_key_file, server_key_pem, FileAccess::owner_only);
        write_file_atomically(server_file, server_pem, FileAccess::standard);
    }
    return ServerIdentity{ca_file, server_pem + ca_pem, server_key_pem};
}

}  // namespace veltrane::devnet
