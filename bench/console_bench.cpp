// A console transaction with the local HTTPS test server, three ways: activate_tx called
// directly on a loop (the limit); console_activate_tx through the bridge's dispatcher, run on
// the background loop and answered with its envelope; and, with a display, the page's own
// calls through the bridge of a real window, whose answer carries the reply with its html
// for the page's dashboard. Beside them, the page's calls to an operation that does nothing:
// the bridge's own share of the page's figure; and the engine's own message round trip in a
// plain web view whose handler answers at once on the main thread: the floor of any page
// bridge, ours included.
//
// The window runs on the main thread; the benchmarks run on a thread of their own.

#include "app/bridge/api.hpp"

#include "app/bridge/dispatcher.hpp"
#include "app/runtime/app_context.hpp"
#include "app/webview/webview_window.hpp"
#include "bench/ratio_reporter.hpp"
#include "tests/support/async_run.hpp"
#include "tests/support/bridge_calls.hpp"
#include "tests/support/exchange_fixture.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

// The application's bridge, made by main with its context, and the window whose page calls it
// (none without a display, or when the page did not come up).
brisklore::BridgeDispatcher*& dispatcher() {
    static brisklore::BridgeDispatcher* d = nullptr;
    return d;
}
std::shared_ptr<brisklore::Window>& page_window() {
    static std::shared_ptr<brisklore::Window> w;
    return w;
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
    const Json args = Json::array({payload(), "target-cell"});
    const Json expected = brisklore::ok_answer(answer());
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            if (brisklore::testing::call_bridge(*dispatcher(), "console_activate_tx", args) != expected) {
                state.SkipWithError("unexpected reply");
            }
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

// The plain view's reports.
PageReports& plain_reports() {
    static PageReports r;
    return r;
}

// The page shows a reply's non-empty html in its dashboard as it takes the reply.
const char* const console_page = R"HTML(<!doctype html><html><head><script>
  let pushed = 0;
  function onDashboardHtmlReceived(html) { pushed += 1; }
  async function batch(payload, count) {
    let ok = true;
    for (let i = 0; i < count; i += 1) {
      const answer = await bridge.console_activate_tx(payload, 'target-cell');
      const reply = answer.ok ? answer.value : null;
      if (reply !== null && typeof reply === 'object' && reply.html) onDashboardHtmlReceived(reply.html);
      ok = ok && reply !== null && reply.status === 'paid';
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
    const auto window = page_window();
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

// A page in a plain web view (the engine's own user content manager, no bridge of ours) whose
// handler answers each message at once, on the main thread.
const char* const plain_page = R"HTML(<!doctype html><html><head><script>
  async function pings(count) {
    for (let i = 0; i < count; i += 1) await webkit.messageHandlers.plain.postMessage('ping');
    webkit.messageHandlers.plain.postMessage(JSON.stringify({ ok: true }));
  }
  webkit.messageHandlers.plain.postMessage(JSON.stringify({ ready: true }));
</script></head><body>plain</body></html>)HTML";

WebKitWebView*& plain_view() {
    static WebKitWebView* view = nullptr;
    return view;
}

gboolean on_plain_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    gchar* text = jsc_value_to_string(message);
    const std::string got = text != nullptr ? text : "";
    g_free(text);
    if (got != "ping") plain_reports().put(Json::parse(got, nullptr, false));
    JSCValue* answer = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

// Shows the plain view in a window of its own; the window lives as long as the process.
void show_plain_view() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::plain", G_CALLBACK(&on_plain_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "plain", nullptr);
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 150);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_html(view, plain_page, nullptr);
    plain_view() = view;
}

void BM_webkit_round_trip(benchmark::State& state) {
    if (plain_view() == nullptr) {
        state.SkipWithError("no display");
        return;
    }
    const std::string call = "pings(" + std::to_string(batch) + ")";
    for (auto _ : state) {
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer script) {
                webkit_web_view_evaluate_javascript(plain_view(), static_cast<std::string*>(script)->c_str(), -1, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
                return G_SOURCE_REMOVE;
            },
            new std::string(call), [](gpointer script) { delete static_cast<std::string*>(script); });
        const Json report = plain_reports().wait();
        if (!report.is_object() || report.value("ok", false) != true) {
            state.SkipWithError("the plain page got no reply");
            break;
        }
    }
}
BENCHMARK(BM_webkit_round_trip)->Name("console_activate_tx/webkit_round_trip_alone")->Iterations(iterations);

int run_benchmarks(int argc, char** argv) {
    const int rounds = veltrane::bench::take_ratio_rounds(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    veltrane::bench::RatioReporter reporter;
    reporter.run_rounds(rounds);
    benchmark::Shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    brisklore::AppContext context;
    context.replace_cell(std::make_shared<Cell>(network().config()));
    Api api(context);
    brisklore::BridgeDispatcher bridge(context, api.operations());
    dispatcher() = &bridge;
    int status = 0;
    if (std::getenv("DISPLAY") == nullptr) {
        status = run_benchmarks(argc, argv);
    } else {
        brisklore::WindowOptions options;
        options.title = "console bench";
        options.html = console_page;
        brisklore::testing::use_dispatcher(options, bridge,
                                           {{"nothing", [](const Json&) { return Json(); }},
                                            {"report", [](const Json& args) {
                                                 page_reports().put(args.at(0));
                                                 return Json();
                                             }}});
        std::shared_ptr<brisklore::Window> window = brisklore::make_webview_window(std::move(options));
        show_plain_view();

        std::thread runner([&] {
            const Json ready = page_reports().wait();
            if (ready.is_object() && ready.value("ready", false)) page_window() = window;
            const Json plain_ready = plain_reports().wait();
            if (!plain_ready.is_object() || !plain_ready.value("ready", false)) plain_view() = nullptr;
            status = run_benchmarks(argc, argv);
            page_window() = nullptr;
            window->quit();
        });
        window->run();
        runner.join();
    }
    bridge.close();
    bridge.wait_for_calls(context.timeouts().cleanup_timeout);
    context.stop_loop();
    return status;
}
