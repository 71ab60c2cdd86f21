// Console operations: not available in this build yet.

#include "app/api.hpp"

#include <stdexcept>

namespace brisklore {

// Each console method here throws std::runtime_error without reading its arguments.
Json Api::console_activate_tx(const Json& /*payload_json*/, const Json& /*target_cell_id*/) {
    throw std::runtime_error("not available");
}

Json Api::console_list_cells() {
    throw std::runtime_error("not available");
}

Json Api::console_list_agents() {
    throw std::runtime_error("not available");
}

Json Api::console_stream(const Json& /*payload_json*/, const Json& /*target_cell_id*/) {
    throw std::runtime_error("not available");
}

Json Api::connect_to_agent(const Json& /*target_cell_id*/, const Json& /*app_id*/) {
    throw std::runtime_error("not available");
}

// Every lambda captures this, so the Api must outlive the table. Arguments are read by position
// through bridge_argument, so a page that sends fewer arguments still reaches the method, with
// nulls in place of the missing ones.
void Api::_register_console_operations(BridgeOperations& operations) {
    operations.emplace("console_activate_tx", [this](const Json& args) { return console_activate_tx(bridge_argument(args, 0), bridge_argument(args, 1)); });
    operations.emplace("console_list_cells", [this](const Json&) { return console_list_cells(); });
    operations.emplace("console_list_agents", [this](const Json&) { return console_list_agents(); });
    operations.emplace("console_stream", [this](const Json& args) { return console_stream(bridge_argument(args, 0), bridge_argument(args, 1)); });
    operations.emplace("connect_to_agent", [this](const Json& args) { return connect_to_agent(bridge_argument(args, 0), bridge_argument(args, 1)); });
}

}  // namespace brisklore
