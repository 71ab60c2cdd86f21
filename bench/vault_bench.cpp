// The credential vault's encrypt and unlock beside the one PBKDF2 derivation each of them
// makes: the derivation is the cost by design, everything else should vanish beside it.

#include "app/vault/credential_vault.hpp"
#include "bench/pbkdf2_raw.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/typical_credentials.hpp"
#include "tests/support/credential_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "veltrane/logging.hpp"

#include <filesystem>
#include <string>

namespace {

using brisklore::CredentialVault;

constexpr const char* password = "correct horse battery staple";

void vault_raw(benchmark::State& state) { veltrane::bench::pbkdf2_raw(state, password); }

void vault_encrypt(benchmark::State& state) {
    veltrane::testing::TempHome home;
    CredentialVault vault;
    for (auto _ : state) {
        state.PauseTiming();
        veltrane::testing::write_credential_files(home.credentials(), veltrane::bench::typical_credentials());
        state.ResumeTiming();
        vault.encrypt(password);
    }
}

void vault_decrypt(benchmark::State& state) {
    veltrane::testing::TempHome home;
    veltrane::testing::write_credential_files(home.credentials(), veltrane::bench::typical_credentials());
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
