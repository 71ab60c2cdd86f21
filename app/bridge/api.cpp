/*
 * Builds the bridge's operation table and wraps every entry. The wrapper notes the auto-lock
 * count, runs the operation while holding back any exception, then checks whether a lock happened
 * meanwhile before it rethrows or returns.
 */
#include "app/bridge/api.hpp"

#include "app/app_log.hpp"
#include "app/bridge/page_opener.hpp"

#include <exception>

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
    // wrap is applied after all five registrations, so each operation registered above gets the
    // wrapper.
    operations.wrap([this](const std::string&, BridgeOperation run) -> BridgeOperation {
        return [this, run = std::move(run)](const Json& args) -> asio::awaitable<Json> {
            const std::uint64_t locked_before = auto_lock.locked_count();
            Json answer;
            std::exception_ptr failure;
            try {
                answer = co_await run(args);
            } catch (...) {
                failure = std::current_exception();
            }
            // This is awaited before the failure is rethrown, so the unlock page also follows an
            // operation that threw.
            co_await _show_unlock_after_lock(locked_before);
            if (failure) std::rethrow_exception(failure);
            co_return answer;
        };
    });
    return operations;
}

asio::awaitable<void> Api::_show_unlock_after_lock(std::uint64_t locked_before) {
    try {
        // For example, with a count of 4 before and 5 now while still locked, the unlock page
        // opens. With 5 but already unlocked again, or with no window, nothing is shown. Errors
        // are only logged, so the wrapper's own answer is kept.
        if (auto_lock.locked_count() == locked_before || auto_lock.unlocked()) co_return;
        if (!_context.window()) co_return;
        co_await open_page(Page::unlock, _context);
    } catch (const std::exception& e) {
        app_log().error("Failed to show the unlock page: {}", e.what());
    }
}

}  // namespace brisklore
