// The authentication record and the connect signature.

#include "veltrane/cell/auth_record.hpp"

#include "veltrane/cell/cell.hpp"
#include "veltrane/console_print.hpp"
#include "veltrane/errors.hpp"
#include "veltrane/logging.hpp"
#include "veltrane/crypto/signature.hpp"

#include <chrono>

namespace veltrane {

Json AuthRecord::to_json() const {
    Json record = Json::object();
    record["host"] = host;
    record["signed_message"] = signed_message;
    record["message"] = message;
    return record;
}

AuthRecord BaseClient::to_dict() const {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    AuthRecord record{host, "", "host=" + host + ";timestamp=" + std::to_string(seconds)};
    if (!_crypto) {
        log().warn("Crypto manager not initialized");
        return record;
    }
    try {
        record.signed_message = _crypto->sign_message(record.message);
    } catch (const EncryptionError&) {
        log().error("Failed to sign authentication message");
    }
    return record;
}

std::string BaseClient::sign_connect_message(const PKey& private_key, std::string_view message) const {
    try {
        return ecdsa_sign_base64(private_key, message);
    } catch (const std::exception& e) {
        print_line(std::string("❌ Error signing message: ") + e.what());
        return {};
    }
}

}  // namespace veltrane
