#include "app/startup.hpp"

#include "app/app_log.hpp"
#include "app/bridge/cell_pages.hpp"
#include "app/bridge/page_opener.hpp"
#include "app/bridge/page_renderer.hpp"
#include "app/bridge/page_variables.hpp"
#include "app/runtime/app_context.hpp"
#include "app/runtime/clipboard.hpp"
#include "app/runtime/desktop_session.hpp"
#include "app/runtime/sync_listener.hpp"
#include "app/vault/credential_vault.hpp"
#include "app/vault/decrypted_folder.hpp"
#include "app/webview/webview_window.hpp"
#include "veltrane/logging.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#ifndef BRISKLORE_DATA_RELATIVE_TO_BIN
#define BRISKLORE_DATA_RELATIVE_TO_BIN "../share/brisklore"
#endif

namespace brisklore {
namespace fs = std::filesystem;

namespace {

// Termination requests (SIGTERM, SIGHUP) reach a watcher thread through a pipe; it ends the
// window loop as an interrupt does, so the final clean-up runs.
std::atomic<int> ending_signal{0};
std::atomic<bool> end_requested{false};
int signal_pipe[2] = {-1, -1};
// The window a termination signal ends: the process has one set of signal handlers, so the
// window of the run that is showing one is kept here for them.
std::mutex ending_window_mutex;
std::weak_ptr<Window> ending_window;

void on_termination_signal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(signal_pipe[1], &number, 1);
    errno = saved;
}

void request_end() {
    end_requested = true;
    std::shared_ptr<Window> window;
    {
        std::lock_guard lock(ending_window_mutex);
        window = ending_window.lock();
    }
    try {
        if (window) window->quit();
    } catch (const std::exception&) {  // the window is going
    }
}

void set_ending_window(std::shared_ptr<Window> window) {
    std::lock_guard lock(ending_window_mutex);
    ending_window = window;
}

void watch_termination_signals() {
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
        app_log().error("Cannot watch termination signals: {}", std::strerror(errno));
        return;
    }
    struct sigaction action {};
    action.sa_handler = &on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    std::thread([] {
        for (;;) {
            unsigned char number = 0;
            const auto got = ::read(signal_pipe[0], &number, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            int expected = 0;
            ending_signal.compare_exchange_strong(expected, number);
            app_log().info("Signal {} received, ending", static_cast<int>(number));
            request_end();
        }
    }).detach();
}

// The splash's window, drawn natively first and then showing the splash page.
constexpr int splash_width = 400;
constexpr int splash_height = 300;

NativeSplashLook native_splash_look(const AppSetup& setup) {
    NativeSplashLook look;
    look.title = window_title;
    look.width = splash_width;
    look.height = splash_height;
    look.name = "brisklore";
    look.badge = "Beta";
    look.on_shown = setup.on_splash_shown;
    return look;
}

}  // namespace

fs::path program_path() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

fs::path application_folder(const fs::path& program) {
    const fs::path own = program.parent_path();
    const fs::path installed = own / BRISKLORE_DATA_RELATIVE_TO_BIN;
    std::error_code error;
    if (fs::is_directory(installed / "templates", error)) return fs::weakly_canonical(installed, error);
    return own;
}

RunEnd start_webview(AppContext& context, const AppSetup& setup, const std::shared_ptr<NativeSplash>& native_splash,
                     const std::string& startup_template, RunBridge& bridge) {
    const std::string splash = render_fixed_page(Page::splash, context.renderer());
    bridge.api = std::make_unique<Api>(context, startup_template);
    Api& api = *bridge.api;
    if (native_splash) api.splash_shown_at = native_splash->shown_at();
    bridge.dispatcher = std::make_unique<BridgeDispatcher>(context, api.operations());
    BridgeDispatcher& dispatcher = *bridge.dispatcher;

    WindowOptions options;
    options.title = window_title;
    options.html = splash;
    options.width = splash_width;
    options.height = splash_height;
    options.frameless = true;
    dispatcher.serve(options, setup.stand_in_operations);
    options.logger = spdlog::get(app_logger_name);
    options.on_input = [lock = &api.auto_lock] { lock->note_input(); };
    options.native_splash = native_splash;

    std::shared_ptr<Window> window =
        setup.make_window ? setup.make_window(std::move(options)) : make_webview_window(std::move(options));
    context.set_window(window);
    set_ending_window(window);
    api.auto_lock.watch_session();
    if (end_requested) window->quit();
    const RunEnd end = window->run();
    if (end == RunEnd::interrupted) {
        int expected = 0;
        ending_signal.compare_exchange_strong(expected, SIGINT);
    }
    return end;
}

void app_main(AppContext& context, const AppSetup& setup, const std::shared_ptr<NativeSplash>& native_splash,
              RunBridge& bridge) {
    try {
        context.start_loop();
        CredentialVault vault(context.vault_options());
        if (vault.is_encrypted()) {
            app_log().info("Encrypted credentials found, showing unlock screen after splash");
            start_webview(context, setup, native_splash, render_fixed_page(Page::unlock, context.renderer()), bridge);
            return;
        }
        if (!vault.has_credentials()) {
            start_webview(context, setup, native_splash, render_fixed_page(Page::home, context.renderer()), bridge);
            return;
        }

        auto cell = std::make_shared<veltrane::Cell>(context.client_config());
        swap_shared_cell(context, cell);
        const CellIdentity identity = cell_identity(*cell);
        app_log().info("Cell type: {}", veltrane::log_value(identity.cell_type));
        app_log().info("Host: {}", veltrane::log_value(identity.host));
        if (identity.host.empty()) {
            start_webview(context, setup, native_splash, render_fixed_page(Page::home, context.renderer()), bridge);
            return;
        }

        // The page after the splash is known at once: it asks the network for what it shows
        // once it is there, so that neither the splash nor the page waits for the network.
        std::string page;
        try {
            page = context.run_on_loop<std::string>([&context, cell] { return render_page(Page::tx, context, cell); });
            apply_listener(Listener::start, context);
        } catch (const std::exception& e) {
            app_log().error("Error during cell activation: {}", e.what());
            return;
        }
        try {
            start_webview(context, setup, native_splash, page, bridge);
        } catch (const std::exception& e) {
            app_log().error("Error during cell activation: {}", e.what());
        }
    } catch (const std::exception& e) {
        app_log().error("Application error: {}", e.what());
    }
}

bool final_cleanup(AppContext& context, RunBridge& bridge) {
    set_ending_window(nullptr);
    // No call starts any more; those still running (an unlock, say) end first, within a
    // bound, then those that were waiting on the loop end with it.
    const auto bound = context.timeouts().cleanup_timeout;
    if (bridge.dispatcher) {
        bridge.dispatcher->close();
        bridge.dispatcher->wait_for_calls(bound);
    }
    stop_sync_listener(context);
    context.stop_loop();
    bool ended = true;
    if (bridge.dispatcher) ended = bridge.dispatcher->wait_for_calls(bound);
    // A recovery phrase copied in this run does not outlive it on the clipboard.
    context.secret_clipboard()->clear();
    return ended;
}

int run_app(AppContext& context, const AppSetup& setup) {
    // The process holds the password, the phrase and the private key in memory: no core
    // dump may write them to a disk, and other processes of the user may not read it. The
    // core limit, set before any child starts, holds for the web engine's processes too,
    // which show the phrase and cannot be made undumpable from here.
    const rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) {
        app_log().error("Cannot switch core dumps off: {}", std::strerror(errno));
    }
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    app_log();  // the logger and its line format, before anything logs
    // The one instance first: a later start touches neither the folders nor the window.
    std::unique_ptr<DesktopSession> desktop;
    if (setup.desktop_session) {
        desktop = DesktopSession::claim(context);
        if (!desktop) return 0;
    }
    struct ObserverSlot {
        AppContext& context;
        ~ObserverSlot() { context.set_cell_message_observer(nullptr); }
    } observer_slot{context};
    if (desktop) {
        context.set_cell_message_observer(
            [session = desktop.get()](const KeptCellMessage& message, const std::string& sender_operator) {
                session->notify_cell_message(message, sender_operator);
            });
    }
    // The splash drawn natively comes first, as soon as the pages are known to be there: the web
    // engine takes a few hundred milliseconds to start, and parsing the pages some tens.
    std::shared_ptr<NativeSplash> native_splash;
    try {
        auto renderer = std::make_shared<const PageRenderer>(setup.template_dir, PageRenderer::Check::later);
        context.set_renderer(renderer);
        if (!setup.make_window) native_splash = show_native_splash(native_splash_look(setup));
        renderer->check();
    } catch (const std::exception& e) {
        app_log().error("{}", e.what());
        return 1;
    }
    for (const auto& folder : sweep_stale_decrypted_folders()) {
        app_log().info("Removed a decrypted folder left by an earlier run: {}", folder.string());
    }
    watch_termination_signals();

    RunBridge bridge;
    app_main(context, setup, native_splash, bridge);
    native_splash.reset();
    if (bridge.api) bridge.api->auto_lock.stop();  // no lock reopens the loop during the clean-up
    if (!final_cleanup(context, bridge)) {
        // A call that never ended still runs on the bridge: it must outlive it, and the process
        // ends next, so it is kept (reachable, not destroyed at exit).
        [[maybe_unused]] static RunBridge* still_in_use = nullptr;
        still_in_use = new RunBridge(std::move(bridge));
    }

    const int signal = ending_signal.load();
    if (signal != 0) {
        // Ended by a signal: end as a process killed by it.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    return 0;
}

}  // namespace brisklore
