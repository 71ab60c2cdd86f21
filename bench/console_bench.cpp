// A console transaction with the local HTTPS test server, three ways: activate_tx called
// directly on a loop (the limit); console_activate_tx as a bridge thread calls it, handing the
// task to the background loop and waiting for it; and, with a display, the page's own calls
// through the bridge of a real window. The reply carries html, so with a window the dashboard
// push is part of the console's cost. Beside them, the page's calls to an operation that does
// nothing: the bridge's own share of the page's figure.
//
// The window runs on the main thread; the benchmarks run on a thread of their own.

#include "app/bridge/api.hpp"

#include "app/runtime/app_context.hpp"
#include "app/webview/webview_window.hpp"
#include "bench/ratio_reporter.hpp"
#include "tests/support/async_run.hpp"
#include "tests/support/exchange_fixture.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

namespace asio = boost::asio;
using brisklore::Api;
using veltrane::Cell;
using veltrane::Json;
using veltrane::testing::Reply;
using veltrane::testing::TempDir;
using veltrane::testing::TestServer;
using namespace std::chrono_literals;

const Json& answer() {
    static const Json reply = Json::parse(R"({"html": "<section><h2>Order 1042</h2><p>Paid: 3 items</p></section>", "status": "paid"})");
    return reply;
}

struct Network {
    Network() {
        veltrane::testing::write_credentials(dir.path(), "own-cell", veltrane::testing::own_keys().private_pem);
        Json cells = Json::array();
        cells.push_back({{"cell_id", "target-cell"}, {"public_key", veltrane::testing::target_keys().public_pem}});
        server.route("/api/list_cells", Reply::json(Json{{"Cells", cells}}));
        server.route("/api/activate_tx/target-cell", Reply::json(Json{{"response", answer()}}));
    }
    veltrane::ClientConfig config() const {
        veltrane::ClientConfig c;
        c.network = server.host();
        c.credentials_path = dir.path();
        return c;
    }
    TestServer server;
    TempDir dir;
};

Network& network() {
    static Network n;
    return n;
}

const Json& payload() {
    static const Json text = R"({"order": 1042, "items": ["book", "pen", "lamp"]})";
    return text;
}

Api& api() {
    static Api a;
    return a;
}

// Every iteration is one batch of transactions, so that the page's variant spends the one
// script evaluation that starts its batch, and the one report that ends it, on many calls.
constexpr int batch = 10;
constexpr int iterations = 60;

void BM_console_raw(benchmark::State& state) {
    asio::io_context io;
    auto cell = std::make_shared<Cell>(network().config());
    const Json data = Json::parse(payload().get<std::string>());
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            const Json reply = veltrane::testing::run_on(io, cell->activate_tx(data, std::string("target-cell")));
            if (reply != answer()) state.SkipWithError("unexpected reply");
        }
    }
    veltrane::testing::run_on(io, cell->close());
}
BENCHMARK(BM_console_raw)->Name("console_activate_tx/raw")->Iterations(iterations);

void BM_console_operation(benchmark::State& state) {
    const auto operation = api().operations().at("console_activate_tx");
    const Json args = Json::array({payload(), "target-cell"});
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            if (operation(args) != answer()) state.SkipWithError("unexpected reply");
        }
    }
}
BENCHMARK(BM_console_operation)->Name("console_activate_tx/operation")->Iterations(iterations);

// What the page reports through the bridge.
struct PageReports {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Json> value;

    Json wait() {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 30s, [&] { return value.has_value(); })) return Json();
        return *std::exchange(value, std::nullopt);
    }
    void put(Json v) {
        std::lock_guard lock(mutex);
        value = std::move(v);
        changed.notify_all();
    }
};

PageReports& page_reports() {
    static PageReports r;
    return r;
}

const char* const console_page = R"HTML(<!doctype html><html><head><script>
  let pushed = 0;
  function onDashboardHtmlReceived(html) { pushed += 1; }
  async function batch(payload, count) {
    let ok = true;
    for (let i = 0; i < count; i += 1) {
      const reply = await bridge.console_activate_tx(payload, 'target-cell');
      ok = ok && reply.status === 'paid';
    }
    bridge.report({ ok, pushed });
  }
  async function nothings(count) {
    for (let i = 0; i < count; i += 1) await bridge.nothing();
    bridge.report({ ok: true });
  }
  bridge.report({ ready: true });
</script></head><body>bench</body></html>)HTML";

// Runs `call` in the page once per iteration; it reports when its batch is done.
void run_page_batches(benchmark::State& state, const std::string& call) {
    const auto window = brisklore::main_window();
    if (!window) {
        state.SkipWithError("no display");
        return;
    }
    for (auto _ : state) {
        window->evaluate_script(call);
        const Json report = page_reports().wait();
        if (!report.is_object() || report.value("ok", false) != true) {
            state.SkipWithError("the page got no reply");
            break;
        }
    }
}
void BM_console_page(benchmark::State& state) {
    run_page_batches(state, "batch(" + veltrane::to_json_text(payload()) + ", " + std::to_string(batch) + ")");
}
BENCHMARK(BM_console_page)->Name("console_activate_tx/page")->Iterations(iterations);

// The same batch of bridge calls to an operation that does nothing: the floor of the page's
// figure, the page's message to us and our answer, with no loop and no network.
void BM_bridge_nothing(benchmark::State& state) {
    run_page_batches(state, "nothings(" + std::to_string(batch) + ")");
}
BENCHMARK(BM_bridge_nothing)->Name("console_activate_tx/page_calling_nothing")->Iterations(iterations);

int run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    brisklore::replace_shared_cell(std::make_shared<Cell>(network().config()));
    veltrane::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    brisklore::stop_async_loop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    brisklore::AppContext context;
    if (std::getenv("DISPLAY") == nullptr) return run_benchmarks(argc, argv);

    brisklore::BridgeOperations operations = api().operations();
    operations["nothing"] = [](const Json&) { return Json(); };
    operations["report"] = [](const Json& args) {
        page_reports().put(args.at(0));
        return Json();
    };
    brisklore::WindowOptions options;
    options.title = "console bench";
    options.html = console_page;
    options.operations = std::move(operations);
    std::shared_ptr<brisklore::Window> window = brisklore::make_webview_window(std::move(options));

    int status = 0;
    std::thread runner([&] {
        const Json ready = page_reports().wait();
        if (ready.is_object() && ready.value("ready", false)) context.set_window(window);
        status = run_benchmarks(argc, argv);
        context.set_window(nullptr);
        window->quit();
    });
    window->run();
    runner.join();
    return status;
}
