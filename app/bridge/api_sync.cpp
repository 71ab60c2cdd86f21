// The live feed's bridge operations: the transaction page asks for the pushes of this run that
// it has not seen yet, and for one push's whole text.

#include "app/bridge/api.hpp"
#include "app/runtime/app_context.hpp"

namespace brisklore {

Json Api::console_sync_since(const Json& after) {
    try {
        return kept_pushes().since(push_number_argument(after, "after"));
    } catch (const std::exception& e) {
        return error_reply(e.what());
    }
}

Json Api::console_sync_entry(const Json& seq) {
    try {
        Json entry = kept_pushes().entry(push_number_argument(seq, "seq"));
        if (entry.is_null()) return error_reply("This push is no longer kept");
        return entry;
    } catch (const std::exception& e) {
        return error_reply(e.what());
    }
}

void Api::_register_sync_operations(BridgeOperations& operations) {
    operations.emplace("console_sync_since",
                       [this](const Json& args) { return console_sync_since(bridge_argument(args, 0)); });
    operations.emplace("console_sync_entry",
                       [this](const Json& args) { return console_sync_entry(bridge_argument(args, 0)); });
}

}  // namespace brisklore
