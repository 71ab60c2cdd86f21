// The cell's cryptography beside the raw OpenSSL cost of the same primitives.

#include "bench/ratio_reporter.hpp"
#include "tests/support/credential_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/logging.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace {

using namespace veltrane;

// Each pair of benchmarks times one call into the cell's CryptoManager, Cell or BaseClient against
// hand-written OpenSSL calls doing the same steps. The pairs cover ECDH on P-256 with HKDF-SHA256
// and AES-256-GCM for sealing and opening, SHA-256 signing, and deriving a key pair from this word
// phrase. Every pair shares the one key pair cached by keys(), and the sealing pairs share the
// object from kib_object(). Registration gives each pair one name prefix ending in /ours or /raw,
// and main hands them all to the ratio runner.
constexpr const char* phrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";

const DerivedKeys& keys() {
    // Derived once, on first use, and kept for the whole process; the dereference assumes the
    // derivation succeeds for this phrase.
    static const DerivedKeys k = *BaseClient::derive_keys_from_mnemonic(phrase);
    return k;
}

// A 1 KiB object: the shape of a transaction payload.
const Json& kib_object() {
    static const Json object = [] {
        Json o = Json::object();
        o["public_key"] = keys().public_pem;
        o["action"] = "transfer";
        // The memo is sized so the whole object comes to about 1024 bytes. For example, a 178-byte
        // public PEM gives 1024 - 200 - 178 = 646 'x' characters, and the remaining 200 bytes
        // cover the other fields, names and JSON punctuation.
        o["memo"] = std::string(1024 - 200 - keys().public_pem.size(), 'x');
        o["amount"] = 12.5;
        return o;
    }();
    return object;
}

// --- the raw primitives -------------------------------------------------------------------

std::array<unsigned char, 32> raw_aes_key(EVP_PKEY* own, EVP_PKEY* peer) {
    // ECDH between our key and the peer's key gives a 32-byte shared secret, which HKDF then
    // stretches into the AES key.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
    unsigned char secret[32];
    size_t len = sizeof secret;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, secret, &len);
    EVP_PKEY_CTX_free(ctx);
    // The KDF is fetched once and reused on every call, so the fetch is not part of what is timed.
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    char info[] = "veltrane-ecies";
    // HKDF-SHA256 runs with no salt, and the info is passed as its 14 characters without the
    // terminator. Sealing and opening must both use these same values, or they get different keys.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret, sizeof secret),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 14), OSSL_PARAM_construct_end()};
    std::array<unsigned char, 32> key{};
    EVP_KDF_derive(kctx, key.data(), key.size(), params);
    EVP_KDF_CTX_free(kctx);
    return key;
}

std::string raw_gcm(bool encrypt, const unsigned char* key, const unsigned char* nonce, const std::string& in) {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, cipher, key, nonce, encrypt ? 1 : 0, nullptr);
    // The 16-byte GCM tag travels after the ciphertext. Encrypting 1024 bytes gives 1040 bytes,
    // and decrypting those 1040 bytes reads 1024 bytes of body and takes the last 16 as the tag.
    const std::size_t body = encrypt ? in.size() : in.size() - 16;
    std::string out(encrypt ? in.size() + 16 : body, '\0');
    int len = 0;
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                     reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(body));
    // When decrypting, the tag has to be set before the final step, because the final step checks
    // it.
    if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(in.data() + body));
    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len);
    // GCM adds no padding, so the final step writes nothing more. The tag is fetched after it and
    // placed right behind the ciphertext.
    if (encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

struct RawEnvelope {
    std::string point, nonce, ciphertext;
};

RawEnvelope raw_seal(const std::string& plaintext) {
    // A fresh ephemeral P-256 key is made on every seal, so its key generation counts toward each
    // sealing.
    EVP_PKEY* eph = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    const auto key = raw_aes_key(eph, keys().public_key.get());
    RawEnvelope e;
    e.nonce.resize(12);
    RAND_bytes(reinterpret_cast<unsigned char*>(e.nonce.data()), 12);
    e.ciphertext = raw_gcm(true, key.data(), reinterpret_cast<const unsigned char*>(e.nonce.data()), plaintext);
    // The ephemeral public key is stored as the 65-byte uncompressed point, which raw_open turns
    // back into a key.
    e.point.resize(65);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(eph, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, reinterpret_cast<unsigned char*>(e.point.data()), 65, &len);
    EVP_PKEY_free(eph);
    return e;
}

std::string raw_open(const RawEnvelope& e) {
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(e.point.data()), e.point.size()),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* peer = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &peer, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    // The recipient's private key with the sender's ephemeral public key gives the same ECDH
    // secret that raw_seal derived, and so the same AES key.
    const auto key = raw_aes_key(keys().private_key.get(), peer);
    EVP_PKEY_free(peer);
    return raw_gcm(false, key.data(), reinterpret_cast<const unsigned char*>(e.nonce.data()), e.ciphertext);
}

std::string raw_sign(const std::string& message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, keys().private_key.get(), nullptr);
    // A DER-encoded ECDSA signature on P-256 is at most 72 bytes, so 80 is enough. Its length
    // varies, which is why len is kept.
    unsigned char sig[80];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
}

// --- pairs ---------------------------------------------------------------------------------

void seal_ours(benchmark::State& state) {
    const CryptoManager sender;
    // The object is passed as JSON on each iteration, while the raw side turns it into text once,
    // before its loop.
    for (auto _ : state) benchmark::DoNotOptimize(sender.encrypt_with_ecdh_aesgcm(keys().public_key, kib_object()));
}
void seal_raw(benchmark::State& state) {
    const std::string plaintext = to_json_text(kib_object());
    for (auto _ : state) benchmark::DoNotOptimize(raw_seal(plaintext));
}

void open_ours(benchmark::State& state) {
    const CryptoManager recipient(keys().private_key);
    const Json e = CryptoManager().encrypt_with_ecdh_aesgcm(keys().public_key, kib_object());
    // The envelope comes from our own encryption. Its fields are base64 decoded inside the loop,
    // so the decoding is timed as well, while the raw side keeps plain bytes.
    const std::string point = e["ephemeralPublicKey"], nonce = e["nonce"], ct = e["ciphertext"];
    for (auto _ : state) {
        benchmark::DoNotOptimize(recipient.decrypt_with_ecdh_aesgcm(CryptoManager::safe_b64decode(point),
                                                                     CryptoManager::safe_b64decode(nonce),
                                                                     CryptoManager::safe_b64decode(ct)));
    }
}
void open_raw(benchmark::State& state) {
    const RawEnvelope e = raw_seal(to_json_text(kib_object()));
    for (auto _ : state) benchmark::DoNotOptimize(raw_open(e));
}

const std::string message = "host=bench-cell;timestamp=1734567890";

void sign_ours(benchmark::State& state) {
    const CryptoManager m(keys().private_key);
    for (auto _ : state) benchmark::DoNotOptimize(m.sign_message(message));
}
void sign_raw(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(raw_sign(message));
}

void to_dict_ours(benchmark::State& state) {
    testing::TempDir dir;
    // The cell reads its host and private key from these files in a temporary directory, which is
    // removed when the benchmark ends.
    testing::write_credential_files(dir.path(), {{".env", "HOST=bench-cell\n"}, {"private_key.pem", keys().private_pem}});
    ClientConfig cfg;
    cfg.credentials_path = dir.path();
    const Cell cell(cfg);
    for (auto _ : state) benchmark::DoNotOptimize(cell.to_dict());
}
void to_dict_raw(benchmark::State& state) {
    // The raw counterpart of to_dict times one signature of the same message.
    for (auto _ : state) benchmark::DoNotOptimize(raw_sign(message));
}

void derive_ours(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(BaseClient::derive_keys_from_mnemonic(phrase));
}
void derive_raw(benchmark::State& state) {
    const std::string words = phrase;
    for (auto _ : state) {
        unsigned char seed[64], d[32];
        // The phrase is stretched into a 64-byte seed with PBKDF2-HMAC-SHA512, using the salt
        // "mnemonic" and 2048 rounds.
        PKCS5_PBKDF2_HMAC(words.data(), static_cast<int>(words.size()), reinterpret_cast<const unsigned char*>("mnemonic"), 8,
                          2048, EVP_sha512(), 64, seed);
        // The SHA-256 of the seed becomes the private scalar.
        SHA256(seed, sizeof seed, d);
        BIGNUM* bn = BN_bin2bn(d, 32, nullptr);
        EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        EC_POINT* point = EC_POINT_new(group);
        // The public point is the private scalar times the group generator. It is encoded
        // uncompressed, then packed with the scalar into a full EC key pair.
        EC_POINT_mul(group, point, bn, nullptr, nullptr, nullptr);
        unsigned char encoded[65];
        EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, encoded, 65, nullptr);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, encoded, 65);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_fromdata_init(ctx);
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
        benchmark::DoNotOptimize(key);
        EVP_PKEY_free(key);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        EC_POINT_free(point);
        EC_GROUP_free(group);
        BN_free(bn);
    }
}

BENCHMARK(seal_ours)->Name("encrypt_with_ecdh_aesgcm_1KiB/ours");
BENCHMARK(seal_raw)->Name("encrypt_with_ecdh_aesgcm_1KiB/raw");
BENCHMARK(open_ours)->Name("decrypt_with_ecdh_aesgcm_1KiB/ours");
BENCHMARK(open_raw)->Name("decrypt_with_ecdh_aesgcm_1KiB/raw");
BENCHMARK(sign_ours)->Name("sign_message/ours");
BENCHMARK(sign_raw)->Name("sign_message/raw");
BENCHMARK(to_dict_ours)->Name("to_dict/ours");
BENCHMARK(to_dict_raw)->Name("to_dict/raw");
BENCHMARK(derive_ours)->Name("derive_keys_from_mnemonic/ours");
BENCHMARK(derive_raw)->Name("derive_keys_from_mnemonic/raw");

}  // namespace

int main(int argc, char** argv) {
    // Only warnings and errors reach standard error while the benchmarks run.
    veltrane::set_stderr_level(spdlog::level::warn);
    return veltrane::bench::run_with_ratios(argc, argv);
}
