#pragma once
// AES-256-GCM without associated data, the one authenticated cipher of the library: the
// sealed envelope and the credential vault both use it. A sealed text is the ciphertext
// followed by its 16-byte tag.

#include <array>
#include <cstddef>
#include <span>

namespace veltrane {

constexpr std::size_t aead_key_size = 32;
constexpr std::size_t aead_tag_size = 16;

using AeadKey = std::array<unsigned char, aead_key_size>;

// Seals `plaintext` into `sealed`, which holds exactly plaintext.size() + aead_tag_size
// bytes. Throws std::runtime_error when the cipher cannot run (never for the data).
void aead_seal(const AeadKey& key, std::span<const unsigned char> nonce, std::span<const unsigned char> plaintext,
               std::span<unsigned char> sealed);

// Opens `sealed` into `plaintext`, which holds exactly sealed.size() - aead_tag_size bytes.
// False when the text is shorter than a tag or the tag does not verify (a wrong key, an
// altered text); `plaintext` is then wiped. Throws std::runtime_error when the cipher cannot run.
bool aead_open(const AeadKey& key, std::span<const unsigned char> nonce, std::span<const unsigned char> sealed,
               std::span<unsigned char> plaintext);

}  // namespace veltrane
