#include "app/bridge/api.hpp"

#include "app/app_log.hpp"
#include "app/bridge/page_renderer.hpp"

namespace brisklore {

Api::Api(AppContext& context, std::string target_template)
    : target_template(std::move(target_template)), auto_lock(context), _context(context) {}

BridgeOperations Api::operations() {
    BridgeOperations operations;
    _register_window_operations(operations);
    _register_onboarding_operations(operations);
    _register_settings_operations(operations);
    _register_console_operations(operations);
    _register_sync_operations(operations);
    operations.wrap([this](const std::string&, BridgeOperation run) -> BridgeOperation {
        return [this, run = std::move(run)](const Json& args) -> asio::awaitable<Json> {
            const std::uint64_t locked_before = auto_lock.locked_count();
            struct AfterLock {
                Api& api;
                std::uint64_t before;
                ~AfterLock() { api._show_unlock_after_lock(before); }
            } after{*this, locked_before};
            co_return co_await run(args);
        };
    });
    return operations;
}

void Api::_show_unlock_after_lock(std::uint64_t locked_before) noexcept {
    try {
        if (auto_lock.locked_count() == locked_before || auto_lock.unlocked()) return;
        const std::shared_ptr<Window> window = _context.window();
        if (!window) return;
        window->load_html(_context.renderer().render("unlock.html"));
    } catch (const std::exception& e) {
        app_log().error("Failed to show the unlock page: {}", e.what());
    }
}

}  // namespace brisklore
