#pragma once
// Owning handles for the OpenSSL objects the library and its tools pass around: one deleter
// for every kind, so that no file writes its own.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace veltrane {

// Frees an OpenSSL object with its own free function.
template <class T, void (*Free)(T*)>
struct OpensslFree {
    void operator()(T* p) const { Free(p); }
};

template <class T, void (*Free)(T*)>
using OpensslPtr = std::unique_ptr<T, OpensslFree<T, Free>>;

// A key (private or public). Shared, since a key object is immutable once built.
using PKey = std::shared_ptr<EVP_PKEY>;

// Takes ownership of a key that OpenSSL handed out (nullptr gives an empty handle).
inline PKey adopt_pkey(EVP_PKEY* key) {
    return PKey(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
}

// A key held by one owner, while it is being built.
using PKeyPtr = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtxPtr = OpensslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherCtxPtr = OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MdCtxPtr = OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using KdfCtxPtr = OpensslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
// A BIO chain, freed whole.
using BioPtr = OpensslPtr<BIO, BIO_free_all>;
// A big number, wiped before it is freed: it may hold a private scalar.
using BnPtr = OpensslPtr<BIGNUM, BN_clear_free>;
using EcGroupPtr = OpensslPtr<EC_GROUP, EC_GROUP_free>;
using EcPointPtr = OpensslPtr<EC_POINT, EC_POINT_free>;
using ParamBldPtr = OpensslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = OpensslPtr<OSSL_PARAM, OSSL_PARAM_free>;
using X509Ptr = OpensslPtr<X509, X509_free>;

// The description of the most recent OpenSSL error, emptying the thread's error queue.
// Empty when OpenSSL recorded nothing (a GCM tag that does not verify, for one).
std::string openssl_error_text();

}  // namespace veltrane
