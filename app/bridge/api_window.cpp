// The bridge operations of the window: the splash transition, the title bar, navigation, the
// clipboard and close.

#include "app/app_log.hpp"
#include "app/bridge/api.hpp"
#include "app/bridge/cell_pages.hpp"
#include "app/bridge/page_renderer.hpp"
#include "app/bridge/page_variables.hpp"
#include "app/runtime/app_context.hpp"
#include "app/runtime/clipboard.hpp"
#include "veltrane/blocking_work.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace brisklore {
namespace {

// x / 2 rounded toward minus infinity.
int half_down(int x) {
    return x >= 0 ? x / 2 : -((-x + 1) / 2);
}

// A drag delta as a whole number, cut toward zero; nothing for what is no number.
std::optional<int> whole_delta(const Json& delta) {
    if (delta.is_number_integer() || delta.is_number_unsigned()) {
        const auto value = delta.get<double>();
        if (std::abs(value) > 1e6) return std::nullopt;
        return static_cast<int>(value);
    }
    if (delta.is_number_float()) {
        const double value = delta.get<double>();
        if (!std::isfinite(value) || std::abs(value) > 1e6) return std::nullopt;
        return static_cast<int>(std::trunc(value));
    }
    return std::nullopt;
}

}  // namespace

Json Api::splash_loaded() {
    app_log().info("Splash screen loaded, scheduling transition");
    // The page under the native splash has drawn itself: it shows from now on.
    if (window) window->uncover();
    std::weak_ptr<Window> weak = window;
    std::string target = target_template;
    const auto delay = app_timeouts().splash_delay;
    const auto until = (splash_shown_at ? *splash_shown_at : std::chrono::steady_clock::now()) + delay;
    std::thread([weak, target = std::move(target), until] {
        std::this_thread::sleep_until(until);
        auto shown = weak.lock();
        if (!shown || target.empty()) return;
        // A second report of the splash (a reload) runs its transition after the first, never
        // interleaved with it: size, place and page belong together.
        static std::mutex transitioning;
        const std::lock_guard lock(transitioning);
        try {
            app_log().info("Transitioning from splash to main content");
            shown->resize(1250, 750);
            const auto screens = shown->screens();
            if (!screens.empty()) {
                shown->move(half_down(screens.front().width - 1250), half_down(screens.front().height - 750));
            }
            shown->load_html(target);
        } catch (const std::exception& e) {
            app_log().error("Error during splash transition: {}", e.what());
        }
    }).detach();
    return nullptr;
}

Json Api::minimize_window() {
    if (!window) return nullptr;
    try {
        window->minimize();
        app_log().info("Window minimized");
    } catch (const std::exception& e) {
        app_log().error("Error minimizing window: {}", e.what());
    }
    return nullptr;
}

Json Api::maximize_window() {
    if (!window) return nullptr;
    try {
        window->toggle_fullscreen();
        app_log().info("Window fullscreen toggled");
    } catch (const std::exception& e) {
        app_log().error("Error maximizing window: {}", e.what());
    }
    return nullptr;
}

Json Api::drag_window(const Json& dx, const Json& dy) {
    if (!window) return nullptr;
    const auto x = whole_delta(dx);
    const auto y = whole_delta(dy);
    if (!x || !y) return nullptr;
    try {
        window->move_by(*x, *y);
    } catch (const std::exception&) {
    }
    return nullptr;
}

Json Api::move_to_home() {
    require_window(window)->load_html(page_renderer().render("home.html"));
    return nullptr;
}

Json Api::move_to_tx() {
    try {
        // The page asks for the lists and the status itself once shown.
        const std::string page = render_tx_page(cell_identity(*get_cell()));
        require_window(window)->load_html(page);
        return nullptr;
    } catch (const std::exception& e) {
        app_log().error("Error navigating to TX: {}", e.what());
        return error_reply(e.what());
    }
}

Json Api::move_to_settings() {
    try {
        require_window(window)->load_html(render_settings_page(get_cell()));
        return nullptr;
    } catch (const std::exception& e) {
        app_log().error("Error navigating to Settings: {}", e.what());
        return error_reply(e.what());
    }
}

Json Api::copy_to_clipboard(const Json& text, const Json& secret) {
    app_log().warn("No direct clipboard access; trying a system clipboard command");
    try {
        if (!text.is_string()) throw std::invalid_argument("the text to copy is not a text");
        if (secret == true) {
            const std::shared_ptr<SecretClipboard> secrets = app_context().secret_clipboard();
            const std::uint64_t copy = secrets->copy(text.get_ref<const std::string&>(), app_context().clipboard_path());
            // Taken off again after a while on the loop (the final clean-up does it too, if
            // the program ends first). The clipboard program runs on a worker thread, which
            // holds on to the record it clears.
            const auto lifetime = app_timeouts().secret_clipboard_lifetime;
            spawn_on_running_loop([secrets, copy, lifetime]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, lifetime);
                co_await timer.async_wait(asio::use_awaitable);
                auto clear = [secrets, copy] { secrets->clear(copy); };
                co_await veltrane::run_blocking(std::move(clear));
            });
        } else {
            copy_with_system_command(text.get_ref<const std::string&>(), app_context().clipboard_path());
        }
        app_log().info("Text copied to clipboard using system command");
        return success_reply();
    } catch (const std::exception& e) {
        app_log().error("Error copying to clipboard: {}", e.what());
        return failure_reply(e.what());
    }
}

Json Api::close() {
    stop_async_loop();
    app_log().info("Application shutdown complete");
    app_log().info("Sending SIGINT signal to trigger main loop exit.");
    if (::kill(::getpid(), SIGINT) != 0) {
        app_log().error("Error while sending SIGINT signal: {}", std::strerror(errno));
    }
    return nullptr;
}

void Api::_register_window_operations(BridgeOperations& operations) {
    operations.emplace("splash_loaded", [this](const Json&) { return splash_loaded(); });
    operations.emplace("minimize_window", [this](const Json&) { return minimize_window(); });
    operations.emplace("maximize_window", [this](const Json&) { return maximize_window(); });
    operations.emplace("drag_window", [this](const Json& args) {
        return drag_window(bridge_argument(args, 0), bridge_argument(args, 1));
    });
    operations.emplace("move_to_home", [this](const Json&) { return move_to_home(); });
    operations.emplace("move_to_tx", [this](const Json&) { return move_to_tx(); });
    operations.emplace("move_to_settings", [this](const Json&) { return move_to_settings(); });
    operations.emplace("copy_to_clipboard", [this](const Json& args) {
        return copy_to_clipboard(bridge_argument(args, 0), bridge_argument(args, 1));
    });
    operations.emplace("close", [this](const Json&) { return close(); });
}

}  // namespace brisklore
