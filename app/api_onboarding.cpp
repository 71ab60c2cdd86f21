// Onboarding and unlock operations: not available in this build yet.

#include "app/api.hpp"

#include <stdexcept>

namespace brisklore {

// Each onboarding method here throws std::runtime_error("not available") and ignores its
// arguments.
Json Api::connect_cell(const Json& /*mnemonic*/) {
    throw std::runtime_error("not available");
}

Json Api::set_vault_password(const Json& /*password*/) {
    throw std::runtime_error("not available");
}

Json Api::unlock_vault(const Json& /*password*/) {
    throw std::runtime_error("not available");
}

Json Api::reset_to_mnemonic() {
    throw std::runtime_error("not available");
}

Json Api::create_community_cell() {
    throw std::runtime_error("not available");
}

Json Api::send_verification_email(const Json& /*business_email*/, const Json& /*business_name*/) {
    throw std::runtime_error("not available");
}

Json Api::verify_email_code(const Json& /*business_email*/, const Json& /*verification_code*/, const Json& /*business_name*/) {
    throw std::runtime_error("not available");
}

// These lambdas capture this, so the table must not outlive the Api.
void Api::_register_onboarding_operations(BridgeOperations& operations) {
    operations.emplace("connect_cell", [this](const Json& args) { return connect_cell(bridge_argument(args, 0)); });
    operations.emplace("set_vault_password", [this](const Json& args) { return set_vault_password(bridge_argument(args, 0)); });
    operations.emplace("unlock_vault", [this](const Json& args) { return unlock_vault(bridge_argument(args, 0)); });
    operations.emplace("reset_to_mnemonic", [this](const Json&) { return reset_to_mnemonic(); });
    operations.emplace("create_community_cell", [this](const Json&) { return create_community_cell(); });
    operations.emplace("send_verification_email", [this](const Json& args) { return send_verification_email(bridge_argument(args, 0), bridge_argument(args, 1)); });
    // The three arguments are taken in the order email, code, name, and any missing one is passed
    // as null.
    operations.emplace("verify_email_code", [this](const Json& args) { return verify_email_code(bridge_argument(args, 0), bridge_argument(args, 1), bridge_argument(args, 2)); });
}

}  // namespace brisklore
