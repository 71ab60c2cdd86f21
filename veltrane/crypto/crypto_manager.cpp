// CryptoManager: the key pair, signatures and PEM export and import.

#include "veltrane/crypto/crypto_manager.hpp"

#include "veltrane/crypto/signature.hpp"
#include "veltrane/errors.hpp"
#include "veltrane/logging.hpp"

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

namespace veltrane {
namespace {

// The public half of a private key, as a key object of its own.
PKey public_half(const PKey& private_key) {
    // Round-trips the key through SubjectPublicKeyInfo DER, which carries only the public point,
    // so the new object holds no private material; i2d_PUBKEY allocates `der` itself because it
    // starts null, and it is freed after decoding. A failure answers a null key.
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(private_key.get(), &der);
    if (len <= 0) return nullptr;
    const unsigned char* p = der;
    PKey pub = adopt_pkey(d2i_PUBKEY(nullptr, &p, len));
    OPENSSL_free(der);
    return pub;
}

}  // namespace

// Members are initialised in declaration order, so `_private_key` already holds the moved key when
// the second initialiser reads it; without a private key the public key stays null.
CryptoManager::CryptoManager(PKey private_key)
    : _private_key(std::move(private_key)), _public_key(_private_key ? public_half(_private_key) : nullptr) {}

std::string CryptoManager::sign_message(std::string_view message) const {
    if (!_private_key) throw EncryptionError("Private key not available for signing");
    try {
        return ecdsa_sign_base64(_private_key, message);
    } catch (const std::exception& e) {
        log().error(with_details("Failed to sign message", e.what()));
        throw EncryptionError(std::string("Message signing failed: ") + e.what());
    }
}

std::string CryptoManager::get_public_key_pem() const {
    if (!_public_key) throw EncryptionError("Public key not available");
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), _public_key.get()) != 1) {
        throw EncryptionError("Public key export failed: " + openssl_error_text());
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

PKey CryptoManager::load_public_key_from_pem(std::string_view pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PKey key = bio ? adopt_pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)) : nullptr;
    if (!key) {
        std::string detail = openssl_error_text();
        // The OpenSSL error queue can be empty, for instance for text with no PEM block, so a
        // fixed message stands in.
        if (detail.empty()) detail = "no PEM public key found";
        log().error(with_details("Failed to load public key from PEM", detail));
        throw EncryptionError("Failed to load public key: " + detail);
    }
    return key;
}

}  // namespace veltrane
