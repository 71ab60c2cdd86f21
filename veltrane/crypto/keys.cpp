// Deterministic P-256 keys from a BIP-39 mnemonic.

#include "veltrane/crypto/keys.hpp"

#include "veltrane/base64.hpp"
#include "veltrane/crypto/bip39.hpp"
#include "veltrane/crypto/openssl_handles.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

namespace veltrane {
namespace {

// Every failed OpenSSL step gives this one message; derive_keys_from_mnemonic turns any exception
// into nullopt, so its callers never see the text.
void check(bool ok) {
    if (!ok) throw std::runtime_error("key derivation failed");
}

// The DER of a P-256 key is fixed but for the scalar and the point, so the PEM texts are
// assembled from templates: OpenSSL 3's generic encoders cost more than the rest of a
// derivation after PBKDF2. The bytes are those OpenSSL writes (a test compares them).
constexpr unsigned char pkcs8_head[] = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86,
                                        0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                        0x03, 0x01, 0x07, 0x04, 0x6d, 0x30, 0x6b, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr unsigned char pkcs8_mid[] = {0xa1, 0x44, 0x03, 0x42, 0x00};
constexpr unsigned char spki_head[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                       0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// Wraps DER as PEM: the base64 body is cut into 64-character lines, so a 100-character body gives
// one line of 64 and one of 36, each ending in a newline.
std::string pem_armour(std::string_view label, std::string_view der) {
    const std::string body = base64_encode(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
    out += "-----END " + std::string(label) + "-----\n";
    return out;
}

// Views a byte array as text of exactly N bytes; zero bytes inside it are kept, since the size
// comes from the array and not from a terminator.
template <std::size_t N>
std::string_view bytes(const unsigned char (&a)[N]) {
    return {reinterpret_cast<const char*>(a), N};
}

struct KeyPair {
    PKey private_key;
    PKey public_key;
    std::string point;  // X9.62 uncompressed
};

// The P-256 key pair whose private scalar is the 32-byte big-endian d. OpenSSL's fromdata
// accepts 0, n and above and does not compute the public point, so both happen here.
KeyPair key_pair_from_scalar(const unsigned char* scalar) {
    // The 32 bytes are read as one big-endian number, most significant byte first.
    BnPtr d(BN_bin2bn(scalar, 32, nullptr));
    EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    check(d && group);
    // Zero and any value of the group order n or above are refused, since private scalars must lie
    // in 1..n-1; a refused digest makes the whole derivation give nullopt.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
        throw std::runtime_error("scalar outside 1..n-1");
    }
    EcPointPtr point(EC_POINT_new(group.get()));
    check(point && EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) == 1);
    unsigned char encoded[65];
    check(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof encoded,
                             nullptr) == sizeof encoded);

    // Builds an EC key from the group name, the point and, when asked, d; the same lambda makes
    // the key pair and the public-only key, each from parameters of its own.
    const auto build = [&](bool with_private) {
        ParamBldPtr bld(OSSL_PARAM_BLD_new());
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
    return {build(true), build(false), std::string(reinterpret_cast<const char*>(encoded), sizeof encoded)};
}

}  // namespace

std::optional<DerivedKeys> derive_keys_from_mnemonic(std::string_view mnemonic) {
    try {
        std::string seed = bip39::to_seed(mnemonic);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        // The scalar is the SHA-256 of the whole seed, so one mnemonic always yields the same 32
        // bytes and therefore the same keys.
        SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
        // The seed is wiped as soon as its digest exists; the digest stays until it has been
        // copied into the PKCS#8 bytes.
        OPENSSL_cleanse(seed.data(), seed.size());
        KeyPair pair = key_pair_from_scalar(digest);
        // The PKCS#8 DER is the fixed head, the 32-byte scalar, the fixed middle and the 65-byte
        // point, in that order.
        std::string pkcs8 = std::string(bytes(pkcs8_head)) +
                            std::string(reinterpret_cast<const char*>(digest), sizeof digest) +
                            std::string(bytes(pkcs8_mid)) + pair.point;
        OPENSSL_cleanse(digest, sizeof digest);
        std::string private_pem = pem_armour("PRIVATE KEY", pkcs8);
        // The DER copy holding the scalar is wiped once armoured; the public PEM is built from the
        // fixed SPKI head and the point alone.
        OPENSSL_cleanse(pkcs8.data(), pkcs8.size());
        std::string public_pem = pem_armour("PUBLIC KEY", std::string(bytes(spki_head)) + pair.point);
        return DerivedKeys{std::move(pair.private_key), std::move(pair.public_key), std::move(private_pem),
                           std::move(public_pem)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace veltrane
