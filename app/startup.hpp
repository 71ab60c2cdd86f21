#pragma once
// The application's entry: set-up (logging, the application's folder, the page templates),
// the choice of the first page, the window, and the final clean-up on every way out.

#include "app/bridge/api.hpp"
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
    // Operations added to the bridge's own; only test programs add any.
    std::function<void(Api&, BridgeOperations&)> extra_operations;
    // One instance per user and desktop notifications (desktop_session.hpp); test programs
    // that run side by side leave it off.
    bool desktop_session = true;
    // Called on the main thread once the native splash has first been drawn (benchmarks).
    std::function<void()> on_splash_shown;
};

// Set-up of `context` (the program's one), then `app_main`, then the final clean-up. Returns
// the exit status (0 at once when the program runs already and was asked for its window); after an interrupt or termination signal the process ends by that signal
// once cleaned up.
int run_app(AppContext& context, const AppSetup& setup);

// Chooses the first page, shows it after the splash and returns when the window loop has
// ended; `bridge` is the bridge it made (for the final clean-up). No network work comes before
// the first page: for a stored cell it is the transaction page, which asks for the network's
// lists once shown. With a native splash, the window takes it over.
void app_main(const AppSetup& setup, const std::shared_ptr<NativeSplash>& native_splash, std::unique_ptr<Api>& bridge);

// Renders the splash, makes the bridge and the window, and runs the window until it ends.
RunEnd start_webview(const AppSetup& setup, const std::shared_ptr<NativeSplash>& native_splash,
                     const std::string& startup_template, std::unique_ptr<Api>& bridge);

// Lets the calls in flight end, stops the listener and the loop.
void final_cleanup();

}  // namespace brisklore
