// The window's start: time from process start to the first page loaded, and the memory of the
// window's processes together (ours, and WebKit's web and network processes, as PSS), under
// each hardware-acceleration policy, beside two limits: a bare GTK window drawn once (raw), and
// a plain WebKit view with the engine's defaults showing the same page (webkit).
//
// Each iteration starts this program afresh as a child ("--child=raw|webkit|never|always"),
// which says "loaded" when its page has loaded (or its bare window has drawn), waits a second
// for the processes to settle, and reports their PSS. Needs a display (DISPLAY).

#include "app/webview/webview_window.hpp"
#include "bench/child_process.hpp"
#include "bench/process_memory.hpp"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>


namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace veltrane::bench;

// --- the child ------------------------------------------------------------------------------

// A second after "loaded", once the processes have settled: their memory, then the loop ends.
void report_memory_and_quit_later() {
    g_timeout_add(1000, +[](gpointer) -> gboolean {
        report_memory();
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
}

int run_bare_window() {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1250, 750);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer) -> gboolean {
                         say("loaded");
                         g_signal_handlers_disconnect_by_data(w, nullptr);
                         report_memory_and_quit_later();
                         return FALSE;
                     }),
                     nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// The size of the application's pages: a styled page with a little script.
const char* const page = R"HTML(<!doctype html><html><head><style>
  body { font-family: sans-serif; margin: 0; background: #f4f6f8; }
  header { background: #1d2b3a; color: white; padding: 12px; }
  main { display: grid; grid-template-columns: repeat(3, 1fr); gap: 12px; padding: 12px; }
  .card { background: white; border-radius: 8px; padding: 16px; box-shadow: 0 1px 3px #0003; }
</style></head><body><header>brisklore</header><main id="cards"></main><script>
  const cards = document.getElementById('cards');
  for (let i = 0; i < 30; ++i) cards.insertAdjacentHTML('beforeend', `<div class="card">Cell ${i}</div>`);
  window.addEventListener('load', () => bridge.loaded());
</script></body></html>)HTML";

int run_webview(brisklore::HardwareAcceleration policy) {
    brisklore::Window* shown = nullptr;
    brisklore::WindowOptions options;
    options.title = "brisklore (Beta)";
    options.html = page;
    options.width = 1250;
    options.height = 750;
    options.hardware_acceleration = policy;
    options.operation_names = {"loaded"};
    options.on_call = [&shown](brisklore::BridgeRequest request) {
        say("loaded");
        std::thread([&shown] {
            std::this_thread::sleep_for(1s);
            report_memory();
            shown->quit();
        }).detach();
        request.reply(brisklore::ok_answer(nullptr));
    };
    auto window = brisklore::make_webview_window(std::move(options));
    shown = window.get();
    window->run();
    return 0;
}

// The same page in a plain WebKit view: the engine's own context, session and settings (but our
// acceleration policy), no bridge (the page's call to it fails), "loaded" when the load ends.
int run_plain_webview() {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1250, 750);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         say("loaded");
                         g_signal_handlers_disconnect_by_data(v, nullptr);
                         report_memory_and_quit_later();
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// --- the parent -----------------------------------------------------------------------------

struct ChildRun {
    double seconds = 0;  // from spawn to "loaded"
    std::map<std::string, long> kib;
};

ChildRun run_child(const std::string& mode) {
    veltrane::bench::ChildProcess child({.args = {"--child=" + mode}});
    ChildRun run;
    while (const auto line = child.read_line()) {
        if (*line == "loaded") {
            run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - child.started()).count();
        } else if (line->starts_with("memory")) {
            run.kib = veltrane::bench::parse_memory_line(*line);
        }
    }
    if (run.seconds == 0 || run.kib.empty()) throw std::runtime_error("the child did not report");
    return run;
}

// Means per mode, for the summary against the raw window.
std::map<std::string, ChildRun> means;

void startup(benchmark::State& state, const std::string& mode) {
    std::map<std::string, double> kib;
    double seconds = 0;
    for (auto _ : state) {
        try {
            const ChildRun run = run_child(mode);
            state.SetIterationTime(run.seconds);
            seconds += run.seconds;
            for (const auto& [kind, value] : run.kib) kib[kind] += static_cast<double>(value);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    const auto n = static_cast<double>(state.iterations());
    ChildRun& mean = means[mode];
    mean.seconds = seconds / n;
    for (const auto& [kind, total] : kib) {
        state.counters["pss_" + kind + "_MiB"] = total / n / 1024.0;
        mean.kib[kind] = static_cast<long>(total / n);
    }
}

void print_summary() {
    const auto raw = means.find("raw");
    const auto plain = means.find("webkit");
    if (raw == means.end() || plain == means.end()) return;
    std::printf("\n%-10s %14s %8s %9s %16s %8s %9s\n", "policy", "start to load", "x raw", "x webkit", "PSS total (MiB)",
                "x raw", "x webkit");
    for (const auto& [mode, mean] : means) {
        const auto total = [](const ChildRun& run) { return static_cast<double>(run.kib.at("total")); };
        std::printf("%-10s %11.0f ms %7.2fx %8.2fx %16.1f %7.2fx %8.2fx\n", mode.c_str(), mean.seconds * 1000,
                    mean.seconds / raw->second.seconds, mean.seconds / plain->second.seconds, total(mean) / 1024.0,
                    total(mean) / total(raw->second), total(mean) / total(plain->second));
    }
}

BENCHMARK_CAPTURE(startup, raw, std::string("raw"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(startup, webkit, std::string("webkit"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(startup, never, std::string("never"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(startup, always, std::string("always"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--child=raw") return run_bare_window();
        if (arg == "--child=webkit") return run_plain_webview();
        if (arg == "--child=never") return run_webview(brisklore::HardwareAcceleration::never);
        if (arg == "--child=always") return run_webview(brisklore::HardwareAcceleration::always);
    }
    // Names carry the run's settings ("startup/raw/iterations:5/manual_time"), so the ratios
    // to the two limits are printed here rather than by the shared ratio reporter.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
