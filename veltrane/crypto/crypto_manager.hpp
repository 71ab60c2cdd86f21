#pragma once
// The holder of a cell's private key: signatures, public-key PEM export and import, and the
// sealed envelope (ECDH P-256, HKDF-SHA256, AES-256-GCM).

#include "veltrane/crypto/openssl_handles.hpp"
#include "veltrane/json_text.hpp"

#include <string>
#include <string_view>

namespace veltrane {

class CryptoManager {
public:
    // With a P-256 private key, or with nothing (a null handle).
    explicit CryptoManager(PKey private_key = nullptr);

    // ECDSA P-256 / SHA-256 over the bytes, DER, standard base64 with padding.
    // Throws EncryptionError.
    std::string sign_message(std::string_view message) const;

    // SubjectPublicKeyInfo PEM text ending in a line feed. Throws EncryptionError.
    std::string get_public_key_pem() const;

    // Throws EncryptionError "Failed to load public key: <error>".
    static PKey load_public_key_from_pem(std::string_view pem);

    // Re-pads a base64url text to a multiple of four and decodes it. Throws DecodeError.
    static std::string safe_b64decode(std::string_view text);

    // A new SealedEnvelope {"ciphertext", "nonce", "ephemeralPublicKey"} of the object for
    // the recipient. Throws EncryptionError.
    Json encrypt_with_ecdh_aesgcm(const PKey& recipient_public_key, const Json& object) const;

    // Opens the decoded members of an envelope and parses the plaintext. Throws EncryptionError.
    Json decrypt_with_ecdh_aesgcm(std::string_view ephemeral_public_key, std::string_view nonce,
                                  std::string_view ciphertext) const;

    const PKey& private_key() const { return _private_key; }
    const PKey& public_key() const { return _public_key; }

private:
    PKey _private_key;
    PKey _public_key;
};

}  // namespace veltrane
