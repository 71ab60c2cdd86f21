// Cell settings operations: not available in this build yet.

#include "app/api.hpp"

#include <stdexcept>

namespace brisklore {

// Each settings method here throws std::runtime_error("not available"), including the ones that
// take arguments.
Json Api::get_cell_credentials() {
    throw std::runtime_error("not available");
}

Json Api::load_test_html() {
    throw std::runtime_error("not available");
}

Json Api::delete_cell() {
    throw std::runtime_error("not available");
}

Json Api::disconnect_cell() {
    throw std::runtime_error("not available");
}

Json Api::add_sub_cell(const Json& /*sub_cell_name*/) {
    throw std::runtime_error("not available");
}

Json Api::delete_sub_cell(const Json& /*cell_id*/) {
    throw std::runtime_error("not available");
}

Json Api::verify_ownership(const Json& /*challenge_value*/) {
    throw std::runtime_error("not available");
}

Json Api::verify_legal_entity(const Json& /*legal_data*/) {
    throw std::runtime_error("not available");
}

// Operations that take no arguments ignore whatever the page sends. The others read only position
// 0.
void Api::_register_settings_operations(BridgeOperations& operations) {
    operations.emplace("get_cell_credentials", [this](const Json&) { return get_cell_credentials(); });
    operations.emplace("load_test_html", [this](const Json&) { return load_test_html(); });
    operations.emplace("delete_cell", [this](const Json&) { return delete_cell(); });
    operations.emplace("disconnect_cell", [this](const Json&) { return disconnect_cell(); });
    // A call with an empty or non-array argument list passes null as sub_cell_name.
    operations.emplace("add_sub_cell", [this](const Json& args) { return add_sub_cell(bridge_argument(args, 0)); });
    operations.emplace("delete_sub_cell", [this](const Json& args) { return delete_sub_cell(bridge_argument(args, 0)); });
    operations.emplace("verify_ownership", [this](const Json& args) { return verify_ownership(bridge_argument(args, 0)); });
    operations.emplace("verify_legal_entity", [this](const Json& args) { return verify_legal_entity(bridge_argument(args, 0)); });
}

}  // namespace brisklore
