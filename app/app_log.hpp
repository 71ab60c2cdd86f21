#pragma once
// The application's logger. The library logs as "veltrane"; the application logs under the
// name of its program.

#include <spdlog/logger.h>

namespace brisklore {

inline constexpr const char* app_logger_name = "brisklore";

spdlog::logger& app_log();

}  // namespace brisklore
