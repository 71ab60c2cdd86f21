#pragma once
// The raw limit of the vault's benchmarks: one PBKDF2-HMAC-SHA256 derivation of 600000 rounds,
// the cost of every encrypt and unlock by design.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

namespace veltrane::bench {

inline void pbkdf2_raw(benchmark::State& state, const char* password) {
    unsigned char salt[16];
    unsigned char key[32];
    RAND_bytes(salt, sizeof salt);
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::char_traits<char>::length(password)), salt, sizeof salt,
                          600000, EVP_sha256(), sizeof key, key);
        benchmark::DoNotOptimize(key);
    }
}

}  // namespace veltrane::bench
