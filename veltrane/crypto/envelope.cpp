// The sealed envelope: ECDH P-256, HKDF-SHA256 and AES-256-GCM, members in unpadded base64url.

#include "veltrane/crypto/envelope.hpp"

#include "veltrane/base64.hpp"
#include "veltrane/crypto/aead.hpp"
#include "veltrane/errors.hpp"
#include "veltrane/logging.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace veltrane {
namespace {

// Binds derived keys to this scheme: the sealer and the opener must pass the same info bytes to
// HKDF, and no salt is given alongside them.
constexpr std::string_view hkdf_info = "veltrane-ecies";
// Used only when sealing; opening accepts any non-empty nonce it is handed.
constexpr std::size_t nonce_size = 12;

using Key = AeadKey;

std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::span<unsigned char> writable_bytes_of(std::string& text) {
    return {reinterpret_cast<unsigned char*>(text.data()), text.size()};
}

// Prefers OpenSSL's own description over `what`; reading it also empties the thread's error queue,
// so stale entries do not show up in a later failure's text.
[[noreturn]] void fail(std::string_view what) {
    std::string detail = openssl_error_text();
    throw std::runtime_error(detail.empty() ? std::string(what) : detail);
}

// Fetched once: implicit fetches on every call are a measurable share of a sealing.
EVP_KDF* hkdf() {
    // A function-local static is initialised once, on first call, even across threads, and every
    // later derivation reuses the fetched object.
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

// The AES key shared by `own` (a private key) and `peer` (a public key).
Key derive_key(EVP_PKEY* own, EVP_PKEY* peer) {
    // The context is built from `own`, which must hold a private key; sealing passes the ephemeral
    // key and the recipient's public key, opening passes the own private key and the ephemeral
    // public one, and both reach the same secret.
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    std::array<unsigned char, 32> secret{};
    std::size_t secret_len = secret.size();
    // A P-256 shared secret is 32 bytes; any other length counts as failure rather than going on
    // to HKDF.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &secret_len) != 1 || secret_len != secret.size()) {
        fail("key agreement failed");
    }

    KdfCtxPtr kctx(EVP_KDF_CTX_new(hkdf()));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(hkdf_info.data()), hkdf_info.size()),
        OSSL_PARAM_construct_end(),
    };
    Key key{};
    const bool ok = kctx && EVP_KDF_derive(kctx.get(), key.data(), key.size(), params) == 1;
    // Wiped before the possible throw, so the raw secret is cleared whether HKDF succeeded or not.
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!ok) fail("key derivation failed");
    return key;
}

// A P-256 public key from an X9.62-encoded point; OpenSSL checks that it lies on the curve.
PKey point_to_key(std::string_view point) {
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
        OSSL_PARAM_construct_end(),
    };
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        fail("invalid EC point");
    }
    return adopt_pkey(key);
}

// An uncompressed P-256 point is 65 bytes, a prefix byte then 32 each for x and y; the string is
// trimmed to the length OpenSSL reports.
std::string encoded_point(EVP_PKEY* key) {
    std::string point(65, '\0');
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        reinterpret_cast<unsigned char*>(point.data()), point.size(), &len) != 1) {
        fail("cannot encode the ephemeral public key");
    }
    point.resize(len);
    return point;
}

}  // namespace

// Restores the padding that the unpadded encoder left off: a 22-character text gets (4 - 22 % 4) %
// 4 = 2 '=' signs, a 24-character one gets (4 - 0) % 4 = 0.
std::string CryptoManager::safe_b64decode(std::string_view text) {
    std::string padded(text);
    padded.append((4 - padded.size() % 4) % 4, '=');
    return base64url_decode(padded);
}

Json CryptoManager::encrypt_with_ecdh_aesgcm(const PKey& recipient_public_key, const Json& object) const {
    try {
        if (!recipient_public_key) throw std::runtime_error("no recipient public key");
        // A fresh ephemeral key per call gives every envelope its own derived key; only that key's
        // public point travels with the envelope.
        PKey ephemeral = adopt_pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        if (!ephemeral) fail("key generation failed");
        const Key key = derive_key(ephemeral.get(), recipient_public_key.get());

        std::string nonce(nonce_size, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
            fail("secure random source failed");
        }
        const std::string plaintext = to_json_text(object);
        // The buffer holds the ciphertext followed by the tag, which is why opening subtracts
        // aead_tag_size to size its plaintext.
        std::string ciphertext(plaintext.size() + aead_tag_size, '\0');
        aead_seal(key, bytes_of(nonce), bytes_of(plaintext), writable_bytes_of(ciphertext));

        Json envelope = Json::object();
        envelope["ciphertext"] = base64url_encode_unpadded(ciphertext);
        envelope["nonce"] = base64url_encode_unpadded(nonce);
        envelope["ephemeralPublicKey"] = base64url_encode_unpadded(encoded_point(ephemeral.get()));
        return envelope;
    } catch (const std::exception& e) {
        // Every failure inside, fail's runtime_error and any EncryptionError alike, is logged and
        // rethrown as a new EncryptionError prefixed "Encryption failed: ".
        log().error(with_details("Encryption failed", e.what()));
        throw EncryptionError(std::string("Encryption failed: ") + e.what());
    }
}

Json CryptoManager::decrypt_with_ecdh_aesgcm(std::string_view ephemeral_public_key, std::string_view nonce,
                                             std::string_view ciphertext) const {
    // Checked outside the try, so this EncryptionError reaches the caller unlogged and without the
    // "Decryption failed: " prefix.
    if (!_private_key) throw EncryptionError("Private key not available for decryption");
    try {
        const PKey peer = point_to_key(ephemeral_public_key);
        const Key key = derive_key(_private_key.get(), peer.get());
        // The point is parsed and the key derived before these checks, so a bad point is the error
        // reported even when nonce or ciphertext are also wrong.
        if (nonce.empty()) throw std::runtime_error("empty nonce");
        if (ciphertext.size() < aead_tag_size) throw std::runtime_error("ciphertext shorter than its tag");
        // With a tag of t bytes, an n-byte ciphertext opens to n - t bytes; a ciphertext of
        // exactly t bytes opens to an empty plaintext.
        std::string plaintext(ciphertext.size() - aead_tag_size, '\0');
        // A tag that does not verify: OpenSSL records no description, and none is given.
        if (!aead_open(key, bytes_of(nonce), bytes_of(ciphertext), writable_bytes_of(plaintext))) {
            // The empty message makes the caller's text end at "Decryption failed: " with nothing
            // after it.
            throw std::runtime_error("");
        }
        try {
            return parse_json(plaintext);
        } catch (const JsonInputError&) {
            // The parser's own text quotes the plaintext it was reading: say only what failed.
            throw std::runtime_error("the opened payload is not JSON within the nesting limit");
        }
    } catch (const std::exception& e) {
        log().error(with_details("Decryption failed", e.what()));
        throw EncryptionError(std::string("Decryption failed: ") + e.what());
    }
}

// Members are read and decoded in the order point, nonce, ciphertext; the first one that is
// missing, not text or undecodable throws before anything is opened, and nothing here catches it.
Json open_envelope(const CryptoManager& crypto, const Json& envelope) {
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

}  // namespace veltrane
