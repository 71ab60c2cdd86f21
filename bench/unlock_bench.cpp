// unlock_vault end to end (the lockout check, one key derivation, decryption, extraction, the
// cell's construction, the cell list from the local network and the transaction page) beside
// the one PBKDF2-HMAC-SHA256 derivation of 600000 rounds that it makes by design.

#include "app/bridge/api.hpp"
#include "app/bridge/page_renderer.hpp"
#include "app/runtime/app_context.hpp"
#include "app/runtime/sync_listener.hpp"
#include "app/vault/credential_vault.hpp"
#include "bench/pbkdf2_raw.hpp"
#include "bench/ratio_reporter.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "veltrane/config.hpp"

#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using brisklore::Api;
using brisklore::CredentialVault;
using veltrane::Json;
using veltrane::testing::Reply;
using veltrane::testing::write_file;

constexpr const char* password = "correct horse battery staple";

// A window that takes pages and shows nothing.
class NullWindow : public brisklore::Window {
public:
    brisklore::RunEnd run() override { return brisklore::RunEnd::quit; }
    void quit() override {}
    void load_html(std::string) override {}
    void resize(int, int) override {}
    void move(int, int) override {}
    brisklore::Point position() override { return {}; }
    brisklore::Size size() override { return {}; }
    void minimize() override {}
    void toggle_fullscreen() override {}
    brisklore::WindowState state() override { return {}; }
    void evaluate_script(std::string) override {}
    std::vector<brisklore::Size> screens() override { return {}; }
    brisklore::Image screenshot() override { return {}; }
};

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
    veltrane::set_default_network_host(server.host());
    brisklore::AppContext context;
    auto timings = context.timeouts();
    timings.listener_pause = std::chrono::seconds(600);  // the listener stays out of the way
    context.set_timeouts(timings);

    for (const char* name : {"splash.html", "home.html", "tx.html", "unlock.html", "settings.html"}) {
        write_file(templates.path() / name, "<html><head></head><body>{{host}} {{#cells}}{{cell_id}}{{/cells}}</body></html>");
    }
    context.set_renderer(std::make_shared<const brisklore::PageRenderer>(templates.path()));
    write_file(home.credentials() / ".env",
               "HOST=3f6c1a2b9d8e4f70a1b2c3d4e5f60718\n"
               "MNEMONIC=\"legal winner thank year wave sausage worth useful legal winner thank yellow\"\n"
               "TYPE=community\nOPERATOR=community\n");
    CredentialVault().encrypt(password);

    {
        Api api(std::make_shared<NullWindow>());
        const Json pw = password;
        for (auto _ : state) {
            const Json result = api.unlock_vault(pw);
            if (result["status"] != "success") state.SkipWithError("unlock failed");
        }
        brisklore::stop_sync_listener();
        brisklore::stop_async_loop();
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
