// The application's start: time from process start to the splash shown and to the target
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
#include "bench/process_memory.hpp"
#include "veltrane/config.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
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

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using veltrane::Json;
using veltrane::bench::say;

// --- the child ------------------------------------------------------------------------------

// A copy of the templates in which every page reports its load.
void copy_templates(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (const char* name : {"splash", "home", "tx", "unlock", "settings"}) {
        const fs::path page = to / (std::string(name) + ".html");
        std::ifstream in(page);
        std::string html((std::istreambuf_iterator<char>(in)), {});
        const std::string probe = std::string("<script nonce=\"{{nonce}}\">addEventListener('load', () => bridge.loaded('") +
                                  name + "'));</script>";
        const auto body_end = html.rfind("</body>");
        html.insert(body_end == std::string::npos ? html.size() : body_end, probe);
        std::ofstream(page, std::ios::trunc) << html;
    }
}

int run_child(const fs::path& templates) {
    veltrane::set_default_network_host("127.0.0.1:1");  // nothing listens: the list is empty
    brisklore::AppContext context;
    brisklore::AppSetup setup;
    setup.template_dir = templates;
    setup.extra_operations = [](brisklore::Api&, brisklore::BridgeOperations& operations) {
        operations.emplace("loaded", [](const Json& args) {
            const std::string page = args.at(0).get<std::string>();
            say(page == "splash" ? "splash" : "loaded " + page);
            if (page != "splash") {
                std::thread([] {
                    std::this_thread::sleep_for(1s);
                    veltrane::bench::report_memory();
                    if (auto window = brisklore::main_window()) window->quit();
                }).detach();
            }
            return Json();
        });
    };
    return brisklore::run_app(context, setup);
}

// --- the parent -----------------------------------------------------------------------------

struct ChildRun {
    double splash = 0;  // seconds from spawn
    double loaded = 0;
    std::string page;
    std::map<std::string, long> kib;
};

ChildRun run_once(const fs::path& home, const fs::path& templates) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string templates_arg = "--child=" + templates.string();
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(templates_arg.c_str()), nullptr};
    std::vector<std::string> env_text{"HOME=" + home.string()};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "HOME=", 5) != 0) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    ChildRun run;
    const auto since_start = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    FILE* lines = ::fdopen(out[0], "r");
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, lines) != nullptr) {
        const std::string line(buffer, std::strcspn(buffer, "\n"));
        if (line == "splash") {
            run.splash = since_start();
        } else if (line.starts_with("loaded ")) {
            run.loaded = since_start();
            run.page = line.substr(7);
        } else if (line.starts_with("memory")) {
            run.kib = veltrane::bench::parse_memory_line(line);
        }
    }
    std::fclose(lines);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (run.splash == 0 || run.loaded == 0 || run.kib.empty()) throw std::runtime_error("the child did not report");
    if (run.page != "tx") throw std::runtime_error("the child showed " + run.page + ", not tx");
    return run;
}

void app_startup(benchmark::State& state) {
    const fs::path root = fs::temp_directory_path() / ("app-startup-bench-" + std::to_string(::getpid()));
    const fs::path home = root / "home";
    const fs::path templates = root / "templates";
    fs::create_directories(home / ".veltrane");
    std::ofstream(home / ".veltrane" / ".env") << "HOST=bench-cell\nTYPE=community\n";
    copy_templates(fs::path(VELTRANE_SOURCE_DIR) / "templates", templates);

    const double wait = std::chrono::duration<double>(brisklore::Timeouts{}.splash_delay).count();
    double splash = 0, loaded = 0;
    std::map<std::string, double> kib;
    for (auto _ : state) {
        try {
            const ChildRun run = run_once(home, templates);
            state.SetIterationTime(run.loaded);
            splash += run.splash;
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
