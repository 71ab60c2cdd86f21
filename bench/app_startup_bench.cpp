// The application's start: time from process start to the splash shown (the native splash
// drawn; the splash page under it drawn is reported beside it) and to the target
// page loaded (the transaction page of a stored cell whose network is unreachable, so the page
// opens with an empty list), with the fixed wait between them reported apart; and the memory
// of all the program's processes together (ours, WebKit's web and network processes, as PSS)
// once the transaction page is shown. The window_startup benchmark gives the bare window.
//
// Each iteration starts this program afresh as a child ("--child") that runs the application
// exactly as the program does, on copies of the real templates with one line added to each
// page that says when it has loaded. Needs a display (DISPLAY).

#include "app/runtime/app_context.hpp"
#include "app/startup.hpp"
#include "bench/child_process.hpp"
#include "bench/probed_templates.hpp"
#include "bench/process_memory.hpp"
#include "veltrane/config.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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
using veltrane::Json;
using veltrane::bench::say;

// --- the child ------------------------------------------------------------------------------

// A copy of the templates in which every page reports its load, with the page's own clock
// (milliseconds since the epoch): the page's calls wait while the start-up's network work
// decides the page after the splash, and the report gives when the splash loaded, not when
// its call ran.
std::map<std::string, std::string> load_probes() {
    std::map<std::string, std::string> probes;
    for (const std::string name : {"splash", "home", "tx", "unlock", "settings"}) {
        probes[name] = "<script nonce=\"{{nonce}}\">addEventListener('load', () => bridge.loaded('" + name +
                       "', Date.now()));</script>";
    }
    return probes;
}

int run_child(const fs::path& templates) {
    brisklore::AppContext context;
    veltrane::ClientConfig config;
    config.network = "127.0.0.1:1";  // nothing listens: the list is empty
    config.default_network = config.network;
    context.set_client_config(config);
    brisklore::AppSetup setup;
    setup.template_dir = templates;
    setup.on_splash_shown = [] {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        say("splash " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
    };
    setup.stand_in_operations.emplace("loaded", [&context](const Json& args) {
        const std::string page = args.at(0).get<std::string>();
        const std::string at = std::to_string(args.at(1).get<std::int64_t>());
        say(page == "splash" ? "page_splash " + at : "loaded " + at + " " + page);
        if (page != "splash") {
            std::thread([&context] {
                std::this_thread::sleep_for(1s);
                veltrane::bench::report_memory();
                if (auto window = context.window()) window->quit();
            }).detach();
        }
        return Json();
    });
    return brisklore::run_app(context, setup);
}

// --- the parent -----------------------------------------------------------------------------

struct ChildRun {
    double splash = 0;       // seconds from spawn: the native splash drawn
    double page_splash = 0;  // the splash page under it drawn
    double loaded = 0;
    std::string page;
    std::map<std::string, long> kib;
};

ChildRun run_once(const fs::path& home, const fs::path& templates) {
    const auto spawned = std::chrono::system_clock::now();
    veltrane::bench::ChildProcess child(
        {.args = {"--child=" + templates.string()}, .env = {{"HOME", home.string()}}, .err = "/dev/null"});
    ChildRun run;
    // Seconds from the spawn to a time the page gave, in milliseconds since the epoch.
    const auto since_start = [&](const std::string& page_ms) {
        const std::chrono::system_clock::time_point at{std::chrono::milliseconds(std::stoll(page_ms))};
        return std::chrono::duration<double>(at - spawned).count();
    };
    while (const auto line = child.read_line()) {
        if (line->starts_with("splash ")) {
            run.splash = since_start(line->substr(7));
        } else if (line->starts_with("page_splash ")) {
            run.page_splash = since_start(line->substr(12));
        } else if (line->starts_with("loaded ")) {
            const auto space = line->find(' ', 7);
            run.loaded = since_start(line->substr(7, space - 7));
            run.page = line->substr(space + 1);
        } else if (line->starts_with("memory")) {
            run.kib = veltrane::bench::parse_memory_line(*line);
        }
    }
    if (run.splash == 0 || run.page_splash == 0 || run.loaded == 0 || run.kib.empty()) throw std::runtime_error("the child did not report");
    if (run.page != "tx") throw std::runtime_error("the child showed " + run.page + ", not tx");
    return run;
}

void app_startup(benchmark::State& state) {
    const fs::path root = fs::temp_directory_path() / ("app-startup-bench-" + std::to_string(::getpid()));
    const fs::path home = root / "home";
    const fs::path templates = root / "templates";
    fs::create_directories(home / ".veltrane");
    std::ofstream(home / ".veltrane" / ".env") << "HOST=bench-cell\nTYPE=community\n";
    veltrane::bench::copy_probed_templates(templates, load_probes());

    const double wait = std::chrono::duration<double>(brisklore::Timeouts{}.splash_delay).count();
    double splash = 0, page_splash = 0, loaded = 0;
    std::map<std::string, double> kib;
    for (auto _ : state) {
        try {
            const ChildRun run = run_once(home, templates);
            state.SetIterationTime(run.loaded);
            splash += run.splash;
            page_splash += run.page_splash;
            loaded += run.loaded;
            for (const auto& [kind, value] : run.kib) kib[kind] += static_cast<double>(value);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    fs::remove_all(root);
    const auto n = static_cast<double>(state.iterations());
    state.counters["start_to_splash_ms"] = splash / n * 1000;
    state.counters["start_to_splash_page_ms"] = page_splash / n * 1000;
    state.counters["start_to_tx_ms"] = loaded / n * 1000;
    state.counters["transition_beyond_wait_ms"] = (loaded - splash) / n * 1000 - wait * 1000;
    for (const auto& [kind, total] : kib) state.counters["pss_" + kind + "_MiB"] = total / n / 1024.0;
}

BENCHMARK(app_startup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--child=")) return run_child(std::string(arg.substr(8)));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
