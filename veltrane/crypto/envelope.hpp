#pragma once
// Opening a SealedEnvelope that arrived as JSON: its members decoded, then opened.

#include "veltrane/crypto/crypto_manager.hpp"
#include "veltrane/json_text.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrane {

// A missing or non-text member throws std::invalid_argument and a text that does not decode
// DecodeError, before anything is opened; neither is an EncryptionError. The opening itself
// throws EncryptionError.
inline Json open_envelope(const CryptoManager& crypto, const Json& envelope) {
    const auto member = [&](const char* name) {
        if (!envelope.is_object()) throw std::invalid_argument("the envelope is not a JSON object");
        const auto it = envelope.find(name);
        if (it == envelope.end() || !it->is_string()) {
            throw std::invalid_argument(std::string("the envelope has no text member ") + name);
        }
        return CryptoManager::safe_b64decode(it->get_ref<const std::string&>());
    };
    const std::string point = member("ephemeralPublicKey");
    const std::string nonce = member("nonce");
    const std::string ciphertext = member("ciphertext");
    return crypto.decrypt_with_ecdh_aesgcm(point, nonce, ciphertext);
}

// One message of the sync connection as the operation to yield: the envelope in its `data`
// opened and merged into `data`. Nothing when the operation is skipped (no envelope: warning
// "Received unencrypted data"; an envelope that does not open: error "Failed to decrypt
// operation"). Throws for a message that cannot be an operation (not JSON within the nesting
// limit, not an object, an envelope that lacks a member or does not decode, an opened value
// that is not an object).
std::optional<Json> open_sync_operation(const CryptoManager* crypto, std::string_view message);

}  // namespace veltrane
