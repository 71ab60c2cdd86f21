/*
 * Loads the devnet's certificate authority and server certificate from four PEM files in the data
 * folder, or makes new ones with OpenSSL. ensure_certificates first settles the CA, then decides
 * whether the server certificate can be kept under that CA. Replacing the CA always replaces the
 * server certificate. A server certificate is kept only if its key matches, it has not expired, it
 * names the listen host and the current CA signed it. Private keys are written owner-only and
 * certificates with standard access.
 */
#include "tools/devnet/certificates.hpp"

#include "veltrane/credential_files.hpp"
#include "veltrane/crypto/certificates.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace veltrane::devnet {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate authority: ") + what + " failed");
}

// A missing or unreadable file reads as an empty string, which read_key and read_cert turn into a
// null handle, so a first start and an unreadable file both lead to new material.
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

// Null for an empty or unparsable PEM; the caller treats either one as absent.
PKeyPtr read_key(const std::string& pem) {
    if (pem.empty()) return nullptr;
    return PKeyPtr(PEM_read_bio_PrivateKey(memory_bio(pem).get(), nullptr, nullptr, nullptr));
}

X509Ptr read_cert(const std::string& pem) {
    if (pem.empty()) return nullptr;
    return X509Ptr(PEM_read_bio_X509(memory_bio(pem).get(), nullptr, nullptr, nullptr));
}

// True for IPv4 or IPv6 address text; anything else is treated as a DNS name by alt_names and
// names_host.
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

// X509_cmp_current_time is positive only when notAfter lies after the current time; its error
// result 0 counts as expired.
bool still_valid(X509* cert) { return X509_cmp_current_time(X509_get0_notAfter(cert)) > 0; }

bool names_host(X509* cert, const std::string& host) {
    // Empty and wildcard hosts add no name in alt_names, so any certificate counts as naming them.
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
    // The CA is made again when either file is missing, the key does not belong to the
    // certificate, or the certificate has expired.
    if (!ca || !ca_key || X509_check_private_key(ca.get(), ca_key.get()) != 1 || !still_valid(ca.get())) {
        ca_key = new_certificate_key();
        ca = new_ca_certificate("veltrane-devnet local CA", ca_key.get(), std::chrono::days(3650));
        ca_pem = certificate_pem(ca.get());
        write_file_atomically(ca_key_file, private_key_pem(ca_key.get()), FileAccess::owner_only);
        write_file_atomically(ca_file, ca_pem, FileAccess::standard);
        new_ca = true;
    }

    std::string server_pem = read_file(server_file);
    std::string server_key_pem = read_file(server_key_file);
    X509Ptr server = read_cert(server_pem);
    PKeyPtr server_key = read_key(server_key_pem);
    // A new CA always forces a new server certificate. The X509_verify check also rejects a server
    // certificate that a different CA signed.
    const bool reusable = !new_ca && server && server_key && X509_check_private_key(server.get(), server_key.get()) == 1 &&
                          still_valid(server.get()) && names_host(server.get(), listen_host) &&
                          X509_verify(server.get(), X509_get0_pubkey(ca.get())) == 1;
    if (!reusable) {
        server_key = new_certificate_key();
        server = issue_server_certificate(ca.get(), ca_key.get(), "veltrane-devnet", server_key.get(),
                                          std::chrono::days(825), alt_names(listen_host));
        server_pem = certificate_pem(server.get());
        server_key_pem = private_key_pem(server_key.get());
        write_file_atomically(server_key_file, server_key_pem, FileAccess::owner_only);
        write_file_atomically(server_file, server_pem, FileAccess::standard);
    }
    // The chain is the server PEM followed by the CA PEM, the order in which a TLS server presents
    // them.
    return ServerIdentity{ca_file, server_pem + ca_pem, server_key_pem};
}

}  // namespace veltrane::devnet
