#pragma once
// Deterministic P-256 keys from a BIP-39 mnemonic.

#include "veltrane/crypto/openssl_handles.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

// The four results of key derivation: the keys and their PEM texts.
struct DerivedKeys {
    PKey private_key;
    PKey public_key;
    std::string private_pem;
    std::string public_pem;
};

// The keys of the mnemonic, or nothing when it is not a valid BIP-39 phrase.
std::optional<DerivedKeys> derive_keys_from_mnemonic(std::string_view mnemonic);

}  // namespace veltrane
