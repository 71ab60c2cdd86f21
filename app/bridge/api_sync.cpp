// The live feed's bridge operations: the transaction page asks for the pushes of this run that
// it has not seen yet, and for one push's whole text.

#include "app/bridge/api.hpp"
#include "app/runtime/app_context.hpp"

namespace brisklore {

asio::awaitable<Json> Api::console_sync_since(Json after) {
    co_return _context.kept_pushes().since(push_number_argument(after, "after"));
}

asio::awaitable<Json> Api::console_sync_entry(Json seq) {
    Json entry = _context.kept_pushes().entry(push_number_argument(seq, "seq"));
    if (entry.is_null()) throw OperationFailed(answer_kind::failed, "This push is no longer kept");
    co_return entry;
}

void Api::_register_sync_operations(BridgeOperations& operations) {
    operations.add("console_sync_since", [this](const Json& args) { return console_sync_since(bridge_argument(args, 0)); });
    operations.add("console_sync_entry", [this](const Json& args) { return console_sync_entry(bridge_argument(args, 0)); });
}

}  // namespace brisklore
