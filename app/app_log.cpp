/*
 * Creates one process-wide logger under app_logger_name on the first call and returns it on every
 * call.
 */
#include "app/app_log.hpp"

#include "veltrane/logging.hpp"

namespace brisklore {

spdlog::logger& app_log() {
    static std::shared_ptr<spdlog::logger> logger = veltrane::make_logger(app_logger_name);
    return *logger;
}

}  // namespace brisklore
