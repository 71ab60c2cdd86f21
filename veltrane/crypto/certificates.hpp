#pragma once
// Certificates made on the spot: a P-256 certificate authority, self-signed, and the server
// certificates it issues, for the local reference network and for the tests' servers. Every
// failure throws std::runtime_error ("certificate authority: <step> failed").

#include "veltrane/crypto/openssl_handles.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace veltrane {

// A new P-256 key.
PKeyPtr new_certificate_key();

// A self-signed CA certificate for `key` that may sign server certificates only (path length
// 0), valid from an hour ago for `valid_for`.
X509Ptr new_ca_certificate(const std::string& common_name, EVP_PKEY* key, std::chrono::hours valid_for);

// A server certificate for `subject_key`, signed by `ca` with `ca_key`, valid from an hour ago
// for `valid_for`, naming the subjectAltName entries (such as "IP:127.0.0.1" and
// "DNS:localhost") when there are any.
X509Ptr issue_server_certificate(X509* ca, EVP_PKEY* ca_key, const std::string& common_name, EVP_PKEY* subject_key,
                                 std::chrono::hours valid_for, const std::vector<std::string>& alt_names);

std::string certificate_pem(X509* cert);
// The private key in PEM, unencrypted.
std::string private_key_pem(EVP_PKEY* key);

}  // namespace veltrane
