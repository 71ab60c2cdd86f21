#pragma once
// Opening a SealedEnvelope that arrived as JSON: its members decoded, then opened. Sealing
// and the opening of decoded members are CryptoManager's (crypto_manager.hpp).

#include "veltrane/crypto/crypto_manager.hpp"
#include "veltrane/json_text.hpp"

namespace veltrane {

// A missing or non-text member throws std::invalid_argument and a text that does not decode
// DecodeError, before anything is opened; neither is an EncryptionError. The opening itself
// throws EncryptionError.
Json open_envelope(const CryptoManager& crypto, const Json& envelope);

}  // namespace veltrane
