#include "app/bridge/api.hpp"

#include "app/app_log.hpp"
#include "app/bridge/page_renderer.hpp"
#include "app/runtime/app_context.hpp"

namespace brisklore {

Api::Api(std::shared_ptr<Window> window, std::string target_template)
    : window(std::move(window)), target_template(std::move(target_template)) {}

BridgeOperations Api::operations() {
    BridgeOperations operations;
    _register_window_operations(operations);
    _register_onboarding_operations(operations);
    _register_settings_operations(operations);
    _register_console_operations(operations);
    _register_sync_operations(operations);
    for (auto& [name, operation] : operations) {
        operation = [this, run = std::move(operation)](const Json& args) {
            const std::uint64_t locked_before = auto_lock.locked_count();
            struct AfterLock {
                Api& api;
                std::uint64_t before;
                ~AfterLock() { api._show_unlock_after_lock(before); }
            } after{*this, locked_before};
            return run(args);
        };
    }
    return operations;
}

void Api::_show_unlock_after_lock(std::uint64_t locked_before) noexcept {
    try {
        if (auto_lock.locked_count() == locked_before || auto_lock.unlocked() || !window) return;
        window->load_html(page_renderer().render("unlock.html"));
    } catch (const std::exception& e) {
        app_log().error("Failed to show the unlock page: {}", e.what());
    }
}

}  // namespace brisklore
