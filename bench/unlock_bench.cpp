// unlock_vault end to end through the dispatcher (the lockout check, one key derivation,
// decryption, extraction, the cell's construction, the cell list from the local network and the
// transaction page) beside the one PBKDF2-HMAC-SHA256 derivation of 600000 rounds that it makes by design.

#include "app/bridge/api.hpp"
#include "app/bridge/page_renderer.hpp"
#include "app/runtime/app_context.hpp"
#include "app/runtime/sync_listener.hpp"
#include "app/vault/credential_vault.hpp"
#include "bench/pbkdf2_raw.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/typical_credentials.hpp"
#include "tests/support/bridge_calls.hpp"
#include "tests/support/credential_files.hpp"
#include "tests/support/fake_window.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pages.hpp"
#include "tests/support/test_server.hpp"
#include "veltrane/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using brisklore::Api;
using brisklore::CredentialVault;
using veltrane::Json;
using veltrane::testing::Reply;

constexpr const char* password = "correct horse battery staple";

void unlock_raw(benchmark::State& state) { veltrane::bench::pbkdf2_raw(state, password); }

void unlock_vault(benchmark::State& state) {
    // Google Benchmark calls this more than once: each call starts from a clean slate.
    veltrane::testing::TempHome home;
    veltrane::testing::TempDir tmp;
    veltrane::testing::TempDir templates;
    const char* old_tmpdir = std::getenv("TMPDIR");
    const std::string saved_tmpdir = old_tmpdir != nullptr ? old_tmpdir : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    veltrane::testing::TestServer server;
    server.route("/api/list_cells", Reply::json(Json{{"Cells", Json::array({{{"cell_id", "c1"}, {"operator", "Op"}}})}}));
    // The live listener that the unlock starts finds its endpoint, which stays quiet.
    server.wss().script("/sync/" + std::string(veltrane::bench::typical_host), veltrane::testing::WssScript{});
    brisklore::AppContext context;
    veltrane::ClientConfig config;
    config.network = server.host();
    config.default_network = server.host();
    context.set_client_config(config);
    auto timings = context.timeouts();
    timings.listener_pause = std::chrono::seconds(600);  // the listener stays out of the way
    context.set_timeouts(timings);

    brisklore::testing::write_test_pages(templates.path(), brisklore::testing::TestPages::showing_variables);
    context.set_renderer(std::make_shared<const brisklore::PageRenderer>(templates.path()));
    // The whole set, key pair included: the cell built after the unlock loads it as it would a real one.
    veltrane::testing::write_credential_files(home.credentials(), veltrane::bench::typical_credentials());
    std::filesystem::permissions(home.credentials(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);  // as onboarding leaves it
    CredentialVault().encrypt(password);

    context.set_window(std::make_shared<brisklore::testing::FakeWindow>());
    {
        Api api(context);
        brisklore::BridgeDispatcher bridge(context, api.operations());
        for (auto _ : state) {
            const Json answer = brisklore::testing::call_bridge(bridge, "unlock_vault", Json::array({password}));
            if (answer.value("ok", false) != true || answer["value"]["status"] != "success") {
                state.SkipWithError("unlock failed");
            }
        }
        bridge.close();
        bridge.wait_for_calls(context.timeouts().cleanup_timeout);
        brisklore::stop_sync_listener(context);
        context.stop_loop();
    }
    if (old_tmpdir != nullptr) {
        ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

BENCHMARK(unlock_raw)->Name("unlock/raw")->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK(unlock_vault)->Name("unlock/unlock_vault")->Unit(benchmark::kMillisecond)->MinTime(4.0);

}  // namespace

int main(int argc, char** argv) { return veltrane::bench::run_with_ratios(argc, argv); }
