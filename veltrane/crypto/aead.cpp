#include "veltrane/crypto/aead.hpp"

#include "veltrane/crypto/openssl_handles.hpp"

#include <openssl/crypto.h>

#include <stdexcept>
#include <string>

namespace veltrane {
namespace {

[[noreturn]] void fail(const char* what) {
    const std::string detail = openssl_error_text();
    throw std::runtime_error(detail.empty() ? std::string(what) : detail);
}

// Fetched once: implicit fetches on every call are a measurable share of a sealing.
const EVP_CIPHER* aes_256_gcm() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

CipherCtxPtr start(bool encrypt, const AeadKey& key, std::span<const unsigned char> nonce) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), aes_256_gcm(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), nonce.data(), -1, nullptr) != 1) {
        fail("cipher set-up failed");
    }
    return ctx;
}

// Runs the cipher over `input` into `output` (of the same size); false when it refuses.
bool update(EVP_CIPHER_CTX* ctx, std::span<const unsigned char> input, std::span<unsigned char> output) {
    int len = 0;
    // An empty text has nothing to run over, and its data pointer may be null.
    return input.empty() ||
           EVP_CipherUpdate(ctx, output.data(), &len, input.data(), static_cast<int>(input.size())) == 1;
}

}  // namespace

void aead_seal(const AeadKey& key, std::span<const unsigned char> nonce, std::span<const unsigned char> plaintext,
               std::span<unsigned char> sealed) {
    if (sealed.size() != plaintext.size() + aead_tag_size) throw std::logic_error("aead_seal: wrong output size");
    const CipherCtxPtr ctx = start(true, key, nonce);
    if (!update(ctx.get(), plaintext, sealed.first(plaintext.size()))) fail("cipher failed");
    int final_len = 0;
    unsigned char none[1];
    if (EVP_CipherFinal_ex(ctx.get(), none, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(aead_tag_size),
                            sealed.data() + plaintext.size()) != 1) {
        fail("cannot read the tag");
    }
}

bool aead_open(const AeadKey& key, std::span<const unsigned char> nonce, std::span<const unsigned char> sealed,
               std::span<unsigned char> plaintext) {
    if (sealed.size() < aead_tag_size) return false;
    const auto ciphertext = sealed.first(sealed.size() - aead_tag_size);
    const auto tag = sealed.last(aead_tag_size);
    if (plaintext.size() != ciphertext.size()) throw std::logic_error("aead_open: wrong output size");
    const CipherCtxPtr ctx = start(false, key, nonce);
    int final_len = 0;
    unsigned char none[1];
    const bool opened =
        update(ctx.get(), ciphertext, plaintext) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                            const_cast<unsigned char*>(tag.data())) == 1 &&
        EVP_CipherFinal_ex(ctx.get(), none, &final_len) == 1;
    if (!opened) {
        // What a text that does not verify decrypted to is nobody's to read.
        if (!plaintext.empty()) OPENSSL_cleanse(plaintext.data(), plaintext.size());
        openssl_error_text();  // a tag that does not verify leaves nothing worth telling
    }
    return opened;
}

}  // namespace veltrane
