#pragma once
// Owning handles for the OpenSSL objects the library passes around.

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace veltrane {

// A key (private or public). Shared, since a key object is immutable once built.
using PKey = std::shared_ptr<EVP_PKEY>;

// Takes ownership of a key that OpenSSL handed out (nullptr gives an empty handle).
inline PKey adopt_pkey(EVP_PKEY* key) {
    return PKey(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
}

struct EvpPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;

struct EvpCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;

struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

// The description of the most recent OpenSSL error, emptying the thread's error queue.
// Empty when OpenSSL recorded nothing (a GCM tag that does not verify, for one).
std::string openssl_error_text();

}  // namespace veltrane
