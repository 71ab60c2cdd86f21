// Deterministic P-256 keys from a BIP-39 mnemonic.

#include "veltrane/bip39.hpp"
#include "veltrane/client.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

namespace veltrane {
namespace {

// Adapts an OpenSSL free function to a unique_ptr deleter, so every handle below is released on
// each exit path, the throws from check included.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// A single message for every OpenSSL failure; derive_keys_from_mnemonic turns it into nullopt.
void check(bool ok) {
    if (!ok) throw std::runtime_error("key derivation failed");
}

// Copies what a memory BIO holds; the BIO owns that buffer, so the copy must be made before the
// BIO is freed.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// The P-256 key pair whose private scalar is the 32-byte big-endian d. OpenSSL's fromdata
// accepts 0, n and above and does not compute the public point, so both happen here.
std::pair<PKey, PKey> key_pair_from_scalar(const unsigned char* scalar) {
    // The 32 bytes are read as an unsigned big-endian number; BnPtr releases it with
    // BN_clear_free, which also clears its memory.
    BnPtr d(BN_bin2bn(scalar, 32, nullptr));
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    check(d && group);
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
        throw std::runtime_error("scalar outside 1..n-1");
    }
    PointPtr point(EC_POINT_new(group.get()));
    // Multiplies the curve's generator by d to get the public point; the second point and its
    // scalar are null.
    check(point && EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) == 1);
    // Uncompressed encoding is 0x04 followed by 32-byte x and y, 65 bytes; any other length counts
    // as failure.
    unsigned char encoded[65];
    check(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof encoded,
                             nullptr) == sizeof encoded);

    // Builds one EVP_PKEY from the group name and the public point, adding the scalar only when
    // asked; build(false) therefore gives a key holding the public half alone.
    const auto build = [&](bool with_private) {
        BldPtr bld(OSSL_PARAM_BLD_new());
        check(bld && OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
              OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded) == 1);
        if (with_private) check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) == 1);
        ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
        PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        EVP_PKEY* key = nullptr;
        check(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
              EVP_PKEY_fromdata(ctx.get(), &key, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) == 1);
        return adopt_pkey(key);
    };
    return {build(true), build(false)};
}

}  // namespace

// The seed is hashed with SHA-256 and the 32-byte digest becomes the private scalar, so one
// mnemonic always yields one key pair. The seed and digest are cleansed once used. Any exception,
// from the seed, the range check or OpenSSL, gives nullopt, which tells the caller only that
// derivation failed.
std::optional<DerivedKeys> BaseClient::derive_keys_from_mnemonic(std::string_view mnemonic) {
    try {
        std::string seed = bip39::to_seed(mnemonic);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
        OPENSSL_cleanse(seed.data(), seed.size());
        auto [private_key, public_key] = key_pair_from_scalar(digest);
        OPENSSL_cleanse(digest, sizeof digest);

        BioPtr priv(BIO_new(BIO_s_mem()));
        BioPtr pub(BIO_new(BIO_s_mem()));
        // Both keys are written as PEM, the private one without a cipher or passphrase, the public
        // one as SubjectPublicKeyInfo.
        check(priv && pub &&
              PEM_write_bio_PrivateKey(priv.get(), private_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
              PEM_write_bio_PUBKEY(pub.get(), public_key.get()) == 1);
        return DerivedKeys{std::move(private_key), std::move(public_key), bio_text(priv.get()), bio_text(pub.get())};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace veltrane
