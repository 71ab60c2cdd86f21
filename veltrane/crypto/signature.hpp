#pragma once
// ECDSA P-256 / SHA-256 signatures as the wire carries them.

#include "veltrane/crypto/openssl_handles.hpp"

#include <string>
#include <string_view>

namespace veltrane {

// Signs the bytes (hashed with SHA-256 as part of signing) and returns the DER signature as
// standard base64 with padding. Throws std::runtime_error with OpenSSL's description.
std::string ecdsa_sign_base64(const PKey& private_key, std::string_view message);

// True when the base64 DER signature verifies for the message under the public key.
bool ecdsa_verify_base64(const PKey& public_key, std::string_view message, std::string_view signature);

}  // namespace veltrane
