#pragma once
// One operation pushed over the sync connection, opened for the consumer.

#include "veltrane/crypto/crypto_manager.hpp"
#include "veltrane/json_text.hpp"

#include <optional>
#include <string_view>

namespace veltrane {

// One message of the sync connection as the operation to yield: the envelope in its `data`
// opened and merged into `data`. Nothing when the operation is skipped (no envelope: warning
// "Received unencrypted data"; an envelope that does not open: error "Failed to decrypt
// operation"). Throws for a message that cannot be an operation (not JSON within the nesting
// limit, not an object, an envelope that lacks a member or does not decode, an opened value
// that is not an object).
std::optional<Json> open_sync_operation(const CryptoManager* crypto, std::string_view message);

}  // namespace veltrane
