#pragma once
// The signed authentication record that accompanies every authenticated request.

#include "veltrane/json_text.hpp"

#include <string>

namespace veltrane {

struct AuthRecord {
    std::string host;
    std::string signed_message;  // empty when no signature could be made
    std::string message;         // "host=<host>;timestamp=<unix seconds>"

    // {"host", "signed_message", "message"}, in this order.
    Json to_json() const;
};

}  // namespace veltrane
