// The credential vault's encrypt and unlock beside the one PBKDF2 derivation each of them
// makes: the derivation is the cost by design, everything else should vanish beside it.

#include "app/vault/credential_vault.hpp"
#include "bench/pbkdf2_raw.hpp"
#include "bench/ratio_reporter.hpp"
#include "tests/support/temp_dir.hpp"
#include "veltrane/logging.hpp"

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using brisklore::CredentialVault;

constexpr const char* password = "correct horse battery staple";

// A typical credentials set: the four-line .env and a P-256 key pair in PEM.
void write_credentials(const fs::path& folder) {
    using veltrane::testing::write_file;
    write_file(folder / ".env",
               "HOST=3f6c1a2b9d8e4f70a1b2c3d4e5f60718\n"
               "MNEMONIC=\"legal winner thank year wave sausage worth useful legal winner thank yellow\"\n"
               "TYPE=community\nOPERATOR=community\n");
    write_file(folder / "private_key.pem",
               "-----BEGIN PRIVATE KEY-----\n"
               "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgevZzL1gdAFr88hb2\n"
               "OF/2NxApJCzGCEDdfSp6VQO30hyhRANCAAQRWz+jn65BtOMvdyHKcvjBeBSDZH2r\n"
               "1RTwjmYSi9R/zpBnuQ4EiMnCqfMPWiZqB4QdbAd0E7oH50VpuZ1P087G\n"
               "-----END PRIVATE KEY-----\n");
    fs::permissions(folder / "private_key.pem", fs::perms(0600));
    write_file(folder / "public_key.pem",
               "-----BEGIN PUBLIC KEY-----\n"
               "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEEVs/o5+uQbTjL3chynL4wXgUg2R9\n"
               "q9UU8I5mEovUf86QZ7kOBIjJwqnzD1ommgeEHWwHdBO6B+dFabmdT9POxg==\n"
               "-----END PUBLIC KEY-----\n");
}

void vault_raw(benchmark::State& state) { veltrane::bench::pbkdf2_raw(state, password); }

void vault_encrypt(benchmark::State& state) {
    veltrane::testing::TempHome home;
    CredentialVault vault;
    for (auto _ : state) {
        state.PauseTiming();
        write_credentials(home.credentials());
        state.ResumeTiming();
        vault.encrypt(password);
    }
}

void vault_decrypt(benchmark::State& state) {
    veltrane::testing::TempHome home;
    write_credentials(home.credentials());
    CredentialVault vault;
    vault.encrypt(password);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vault.try_unlock(password).credentials);
    }
}

BENCHMARK(vault_raw)->Name("vault/raw")->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK(vault_encrypt)->Name("vault/encrypt")->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK(vault_decrypt)->Name("vault/decrypt")->Unit(benchmark::kMillisecond)->MinTime(4.0);

}  // namespace

int main(int argc, char** argv) {
    veltrane::set_stderr_level(spdlog::level::warn);
    return veltrane::bench::run_with_ratios(argc, argv);
}
