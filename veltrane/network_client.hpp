#pragma once
// HTTPS requests of the library (being built: only construction exists so far).

#include "veltrane/config.hpp"

namespace veltrane {

class NetworkClient {
public:
    explicit NetworkClient(const ClientConfig& config) : config_(config) {}

private:
    const ClientConfig& config_;
};

}  // namespace veltrane
