// The live feed's bridge operations: the transaction page asks for the pushes of this run that
// it has not seen yet, and for one push's whole text.

#include "app/bridge/api.hpp"
#include "app/runtime/kept_pushes.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace brisklore {
namespace {

// A push number from the page: a whole number from 0 on; null counts as 0.
std::uint64_t push_number(const Json& value, const char* name) {
    if (value.is_null()) return 0;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    throw std::invalid_argument(std::string(name) + " must be a whole number from 0 on");
}

}  // namespace

Json Api::console_sync_since(const Json& after) {
    try {
        return kept_pushes().since(push_number(after, "after"));
    } catch (const std::exception& e) {
        return Json{{"error", e.what()}};
    }
}

Json Api::console_sync_entry(const Json& seq) {
    try {
        Json entry = kept_pushes().entry(push_number(seq, "seq"));
        if (entry.is_null()) return Json{{"error", "This push is no longer kept"}};
        return entry;
    } catch (const std::exception& e) {
        return Json{{"error", e.what()}};
    }
}

void Api::_register_sync_operations(BridgeOperations& operations) {
    operations.emplace("console_sync_since",
                       [this](const Json& args) { return console_sync_since(bridge_argument(args, 0)); });
    operations.emplace("console_sync_entry",
                       [this](const Json& args) { return console_sync_entry(bridge_argument(args, 0)); });
}

}  // namespace brisklore
