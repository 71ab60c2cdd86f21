// The DNS challenge value of a public key: its PEM's SHA-256, unpadded base64url.

#include "veltrane/base64.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/console_print.hpp"

#include <openssl/sha.h>

#include <stdexcept>

namespace veltrane {

// Plain forwarding to the unpadded base64url encoder.
std::string BaseClient::base64url_encode(std::string_view data) { return base64url_encode_unpadded(data); }

// The PEM text is hashed byte for byte as given, so line endings or trailing whitespace change the
// value. The 32-byte digest encodes to 43 characters, and any failure is printed and gives an
// empty string.
std::string BaseClient::create_dns_challenge_value(std::string_view public_key_pem) {
    try {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        if (SHA256(reinterpret_cast<const unsigned char*>(public_key_pem.data()), public_key_pem.size(), digest) ==
            nullptr) {
            throw std::runtime_error("SHA-256 failed");
        }
        return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    } catch (const std::exception& e) {
        print_line(std::string("❌ Error creating DNS challenge value: ") + e.what());
        return {};
    }
}

}  // namespace veltrane
