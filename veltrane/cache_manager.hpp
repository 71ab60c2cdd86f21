#pragma once
// The cell directory cache (being built: only construction exists so far).

#include "veltrane/config.hpp"

namespace veltrane {

class CacheManager {
public:
    explicit CacheManager(const ClientConfig& config) : config_(config) {}

private:
    const ClientConfig& config_;
};

}  // namespace veltrane
