#include "app/bridge/api.hpp"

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
    return operations;
}

}  // namespace brisklore
