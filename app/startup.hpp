#pragma once
// The application's entry: set-up (logging, the application's folder, the page templates),
// the choice of the first page, the window, and the final clean-up on every way out.

#include "app/bridge/api.hpp"
#include "app/bridge/dispatcher.hpp"
#include "app/runtime/app_context.hpp"
#include "app/webview/window.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace brisklore {

inline constexpr const char* window_title = "brisklore (Beta)";

// The folder that holds the program's data files: the installed data folder when the program
// runs from its installed place (`data_relative_to_bin` from its folder holds "templates"),
// otherwise the program's own folder.
std::filesystem::path application_folder(const std::filesystem::path& program);
// The running program's path (/proc/self/exe).
std::filesystem::path program_path();

struct AppSetup {
    std::filesystem::path template_dir;
    // Makes the window; the GTK/WebKit window unless a test gives another.
    std::function<std::unique_ptr<Window>(WindowOptions)> make_window;
    // Operations beside the bridge's own, answered at once on the window's thread (a returned
    // value is the answer, a thrown error its failure); only test programs add any.
    StandInOperations stand_in_operations;
    // One instance per user and desktop notifications (desktop_session.hpp); test programs
    // that run side by side leave it off.
    bool desktop_session = true;
    // Called on the main thread once the native splash has first been drawn (benchmarks).
    std::function<void()> on_splash_shown;
};

// The page bridge of a run: the operations and the dispatcher that runs them. Made with the
// window; the clean-up closes the dispatcher and lets its calls end.
struct RunBridge {
    std::unique_ptr<Api> api;
    std::unique_ptr<BridgeDispatcher> dispatcher;
};

// Set-up of `context` (the run's), then `app_main`, then the final clean-up. Returns
// the exit status (0 at once when the program runs already and was asked for its window); after an interrupt or termination signal the process ends by that signal
// once cleaned up.
int run_app(AppContext& context, const AppSetup& setup);

// Chooses the first page, shows it after the splash and returns when the window loop has
// ended; `bridge` is the bridge it made (for the final clean-up). No network work comes before
// the first page: for a stored cell it is the transaction page, which asks for the network's
// lists once shown. With a native splash, the window takes it over.
void app_main(AppContext& context, const AppSetup& setup, const std::shared_ptr<NativeSplash>& native_splash,
              RunBridge& bridge);

// Renders the splash, makes the bridge and the window, and runs the window until it ends.
RunEnd start_webview(AppContext& context, const AppSetup& setup, const std::shared_ptr<NativeSplash>& native_splash,
                     const std::string& startup_template, RunBridge& bridge);

// Refuses new calls, lets the calls in flight end, stops the listener and the loop. True when
// no call runs any more.
bool final_cleanup(AppContext& context, RunBridge& bridge);

}  // namespace brisklore
