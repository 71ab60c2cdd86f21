// The bridge operations of the window: the splash transition, the title bar, navigation, the
// clipboard and close.

#include "app/app_log.hpp"
#include "app/bridge/api.hpp"
#include "app/bridge/page_opener.hpp"
#include "app/runtime/app_context.hpp"
#include "app/runtime/clipboard.hpp"
#include "app/runtime/sync_listener.hpp"
#include "veltrane/blocking_work.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <mutex>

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

// Takes a copied secret off the clipboard after its lifetime, unless another copy came since;
// the final clean-up does it too, should the program end first.
asio::awaitable<void> clear_after(std::shared_ptr<SecretClipboard> secrets, std::uint64_t copy,
                                  std::chrono::milliseconds lifetime) {
    asio::steady_timer timer(co_await asio::this_coro::executor, lifetime);
    co_await timer.async_wait(asio::use_awaitable);
    auto clear = [secrets, copy] { secrets->clear(copy); };
    co_await veltrane::run_blocking(std::move(clear));
}

// The move from the splash to `target` at `until`: the window's size, place and page.
asio::awaitable<void> splash_transition(std::weak_ptr<Window> weak, std::string target,
                                        std::chrono::steady_clock::time_point until, std::mutex& transitioning) {
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    co_await timer.async_wait(asio::use_awaitable);
    const std::shared_ptr<Window> shown = weak.lock();
    if (!shown || target.empty()) co_return;
    try {
        app_log().info("Transitioning from splash to main content");
        // Read before the lock: the window's thread answers it, and the loop must not wait
        // under a lock.
        auto read_screens = [shown] { return shown->screens(); };
        const std::vector<Size> screens = co_await veltrane::run_blocking(std::move(read_screens));
        // A second report of the splash (a reload) runs its transition after the first, never
        // interleaved with it: size, place and page belong together.
        const std::lock_guard lock(transitioning);
        shown->resize(1250, 750);
        if (!screens.empty()) {
            shown->move(half_down(screens.front().width - 1250), half_down(screens.front().height - 750));
        }
        shown->load_html(std::move(target));
    } catch (const std::exception& e) {
        app_log().error("Error during splash transition: {}", e.what());
    }
}

}  // namespace

asio::awaitable<Json> Api::splash_loaded() {
    app_log().info("Splash screen loaded, scheduling transition");
    // The page under the native splash has drawn itself: it shows from now on.
    std::shared_ptr<Window> window = _context.window();
    if (window) window->uncover();
    const auto until = (splash_shown_at ? *splash_shown_at : std::chrono::steady_clock::now()) +
                       _context.timeouts().splash_delay;
    // The call is answered at once; the transition follows on the loop.
    asio::co_spawn(co_await asio::this_coro::executor, splash_transition(window, target_template, until, _transitioning),
                   asio::detached);
    co_return nullptr;
}

asio::awaitable<Json> Api::minimize_window() {
    const std::shared_ptr<Window> window = _context.window();
    if (!window) co_return nullptr;
    try {
        window->minimize();
        app_log().info("Window minimized");
    } catch (const std::exception& e) {
        app_log().error("Error minimizing window: {}", e.what());
    }
    co_return nullptr;
}

asio::awaitable<Json> Api::maximize_window() {
    const std::shared_ptr<Window> window = _context.window();
    if (!window) co_return nullptr;
    try {
        window->toggle_fullscreen();
        app_log().info("Window fullscreen toggled");
    } catch (const std::exception& e) {
        app_log().error("Error maximizing window: {}", e.what());
    }
    co_return nullptr;
}

asio::awaitable<Json> Api::drag_window(Json dx, Json dy) {
    const std::shared_ptr<Window> window = _context.window();
    if (!window) co_return nullptr;
    const auto x = whole_delta(dx);
    const auto y = whole_delta(dy);
    if (!x || !y) co_return nullptr;
    try {
        window->move_by(*x, *y);
    } catch (const std::exception&) {
    }
    co_return nullptr;
}

asio::awaitable<Json> Api::move_to_home() {
    co_await open_page(Page::home, _context);
    co_return nullptr;
}

// The page asks for the lists and the status itself once shown.
asio::awaitable<Json> Api::move_to_tx() {
    try {
        co_await open_page(Page::tx, _context);
    } catch (const std::exception& e) {
        app_log().error("Error navigating to TX: {}", e.what());
        throw;
    }
    co_return nullptr;
}

asio::awaitable<Json> Api::move_to_settings() {
    try {
        co_await open_page(Page::settings, _context);
    } catch (const std::exception& e) {
        app_log().error("Error navigating to Settings: {}", e.what());
        throw;
    }
    co_return nullptr;
}

asio::awaitable<Json> Api::copy_to_clipboard(Json text, Json secret) {
    app_log().warn("No direct clipboard access; trying a system clipboard command");
    const WipedArgument wiped{text};
    try {
        if (!text.is_string()) throw std::invalid_argument("the text to copy is not a text");
        // The clipboard programs run off the loop; the copy they are given is wiped after.
        auto copied = std::make_shared<WipedText>(std::move(text.get_ref<std::string&>()));
        const std::optional<std::string> search_path = _context.clipboard_path();
        if (secret == true) {
            const std::shared_ptr<SecretClipboard> secrets = _context.secret_clipboard();
            auto copy = [secrets, copied, search_path] { return secrets->copy(copied->text, search_path); };
            const std::uint64_t number = co_await veltrane::run_blocking(std::move(copy));
            asio::co_spawn(co_await asio::this_coro::executor,
                           clear_after(secrets, number, _context.timeouts().secret_clipboard_lifetime), asio::detached);
        } else {
            auto copy = [copied, search_path] { copy_with_system_command(copied->text, search_path); };
            co_await veltrane::run_blocking(std::move(copy));
        }
        app_log().info("Text copied to clipboard using system command");
    } catch (const std::exception& e) {
        app_log().error("Error copying to clipboard: {}", e.what());
        // A program that could not run is a copy that did not get through.
        const std::string kind = current_failure_kind();
        fail_without_success(kind == answer_kind::internal ? answer_kind::failed : kind, e.what());
    }
    co_return Json{{"success", true}};
}

// The process ends as after an interrupt: the main thread's clean-up lets the calls in flight
// end and stops the loop. This call runs on the loop, which must not stop itself.
// The cell closes here, on the loop; the loop itself, which runs this call, is stopped by the
// final clean-up on the main thread once the interrupt has ended the window's loop.
asio::awaitable<Json> Api::close() {
    stop_sync_listener(_context);
    co_await _context.close_cell_on_loop();
    app_log().info("Application shutdown complete");
    app_log().info("Sending SIGINT signal to trigger main loop exit.");
    if (::kill(::getpid(), SIGINT) != 0) {
        app_log().error("Error while sending SIGINT signal: {}", std::strerror(errno));
    }
    co_return nullptr;
}

void Api::_register_window_operations(BridgeOperations& operations) {
    operations.add("splash_loaded", [this](const Json&) { return splash_loaded(); });
    operations.add("minimize_window", [this](const Json&) { return minimize_window(); });
    operations.add("maximize_window", [this](const Json&) { return maximize_window(); });
    operations.add("drag_window", [this](const Json& args) {
        return drag_window(bridge_argument(args, 0), bridge_argument(args, 1));
    });
    operations.add("move_to_home", [this](const Json&) { return move_to_home(); });
    operations.add("move_to_tx", [this](const Json&) { return move_to_tx(); });
    operations.add("move_to_settings", [this](const Json&) { return move_to_settings(); });
    operations.add("copy_to_clipboard", [this](const Json& args) {
        return copy_to_clipboard(bridge_argument(args, 0), bridge_argument(args, 1));
    });
    operations.add("close", [this](const Json&) { return close(); });
}

}  // namespace brisklore
