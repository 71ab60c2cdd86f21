// The authentication record as JSON.

#include "veltrane/cell/auth_record.hpp"

namespace veltrane {

Json AuthRecord::to_json() const {
    Json record = Json::object();
    record["host"] = host;
    record["signed_message"] = signed_message;
    record["message"] = message;
    return record;
}

}  // namespace veltrane
