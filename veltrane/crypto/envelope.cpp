// The sealed envelope: ECDH P-256, HKDF-SHA256 and AES-256-GCM, members in unpadded base64url.

#include "veltrane/crypto/envelope.hpp"

#include "veltrane/base64.hpp"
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

constexpr std::string_view hkdf_info = "veltrane-ecies";
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
constexpr std::size_t key_size = 32;

using Key = std::array<unsigned char, key_size>;

[[noreturn]] void fail(std::string_view what) {
    std::string detail = openssl_error_text();
    throw std::runtime_error(detail.empty() ? std::string(what) : detail);
}

// Fetched once: implicit fetches on every call are a measurable share of a sealing.
const EVP_CIPHER* aes_256_gcm() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

EVP_KDF* hkdf() {
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

// The AES key shared by `own` (a private key) and `peer` (a public key).
Key derive_key(EVP_PKEY* own, EVP_PKEY* peer) {
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    std::array<unsigned char, 32> secret{};
    std::size_t secret_len = secret.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &secret_len) != 1 || secret_len != secret.size()) {
        fail("key agreement failed");
    }

    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> kctx(EVP_KDF_CTX_new(hkdf()), &EVP_KDF_CTX_free);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(hkdf_info.data()), hkdf_info.size()),
        OSSL_PARAM_construct_end(),
    };
    Key key{};
    const bool ok = kctx && EVP_KDF_derive(kctx.get(), key.data(), key.size(), params) == 1;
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

std::string gcm(bool encrypt, const Key& key, std::string_view nonce, std::string_view input, std::string_view tag) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), aes_256_gcm(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), reinterpret_cast<const unsigned char*>(nonce.data()), -1,
                           nullptr) != 1) {
        fail("cipher set-up failed");
    }
    std::string out(input.size() + (encrypt ? tag_size : 0), '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    if (EVP_CipherUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1) {
        fail("cipher failed");
    }
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                                        const_cast<char*>(tag.data())) != 1) {
        fail("cannot set the tag");
    }
    int final_len = 0;
    if (EVP_CipherFinal_ex(ctx.get(), dst + len, &final_len) != 1) {
        // A tag that does not verify: OpenSSL records no description, and none is given.
        openssl_error_text();
        throw std::runtime_error("");
    }
    if (encrypt &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), dst + input.size()) != 1) {
        fail("cannot read the tag");
    }
    return out;
}

}  // namespace

std::string CryptoManager::safe_b64decode(std::string_view text) {
    std::string padded(text);
    padded.append((4 - padded.size() % 4) % 4, '=');
    return base64url_decode(padded);
}

Json CryptoManager::encrypt_with_ecdh_aesgcm(const PKey& recipient_public_key, const Json& object) const {
    try {
        if (!recipient_public_key) throw std::runtime_error("no recipient public key");
        PKey ephemeral = adopt_pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        if (!ephemeral) fail("key generation failed");
        const Key key = derive_key(ephemeral.get(), recipient_public_key.get());

        std::string nonce(nonce_size, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
            fail("secure random source failed");
        }
        const std::string plaintext = to_json_text(object);
        const std::string ciphertext = gcm(true, key, nonce, plaintext, {});

        Json envelope = Json::object();
        envelope["ciphertext"] = base64url_encode_unpadded(ciphertext);
        envelope["nonce"] = base64url_encode_unpadded(nonce);
        envelope["ephemeralPublicKey"] = base64url_encode_unpadded(encoded_point(ephemeral.get()));
        return envelope;
    } catch (const std::exception& e) {
        log().error(with_details("Encryption failed", e.what()));
        throw EncryptionError(std::string("Encryption failed: ") + e.what());
    }
}

Json CryptoManager::decrypt_with_ecdh_aesgcm(std::string_view ephemeral_public_key, std::string_view nonce,
                                             std::string_view ciphertext) const {
    if (!_private_key) throw EncryptionError("Private key not available for decryption");
    try {
        const PKey peer = point_to_key(ephemeral_public_key);
        const Key key = derive_key(_private_key.get(), peer.get());
        if (nonce.empty()) throw std::runtime_error("empty nonce");
        if (ciphertext.size() < tag_size) throw std::runtime_error("ciphertext shorter than its tag");
        const std::string_view body = ciphertext.substr(0, ciphertext.size() - tag_size);
        const std::string_view tag = ciphertext.substr(ciphertext.size() - tag_size);
        const std::string plaintext = gcm(false, key, nonce, body, tag);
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
