// One operation pushed over the sync connection, opened for the consumer.

#include "veltrane/cell/sync_operation.hpp"

#include "veltrane/crypto/envelope.hpp"
#include "veltrane/errors.hpp"
#include "veltrane/logging.hpp"

#include <stdexcept>

namespace veltrane {

std::optional<Json> open_sync_operation(const CryptoManager* crypto, std::string_view message) {
    Json operation = parse_json(message);
    if (!operation.is_object()) throw std::invalid_argument("the operation is not a JSON object");
    const auto data = operation.find("data");
    // A `data` that is not an object holds no envelope: it is skipped like one without
    // `encrypted`, and the connection stays.
    if (data == operation.end() || !data->is_object() || !data->contains("encrypted")) {
        log().warn("Received unencrypted data");
        return std::nullopt;
    }
    Json opened;
    try {
        if (crypto == nullptr) throw EncryptionError("Crypto manager not initialized");
        opened = open_envelope(*crypto, (*data)["encrypted"]);
    } catch (const EncryptionError&) {
        log().error("Failed to decrypt operation");
        return std::nullopt;
    }
    if (!opened.is_object()) throw std::invalid_argument("the opened operation is not a JSON object");
    // Opened members replace those of the same name where they stand; new ones go last.
    for (auto it = opened.begin(); it != opened.end(); ++it) (*data)[it.key()] = std::move(it.value());
    data->erase("encrypted");
    return operation;
}

}  // namespace veltrane
