#pragma once
// Captures the records of a logger, formatted as on standard error, for the life of the object.

#include "veltrane/logging.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::testing {

class LogCapture {
public:
    explicit LogCapture(const std::string& logger_name = "veltrane")
        : logger_(logger_name == "veltrane" ? veltrane::log() : *veltrane::make_logger(logger_name)),
          sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
        sink_->set_formatter(make_log_formatter());
        sink_->set_level(spdlog::level::debug);
        logger_.sinks().push_back(sink_);
    }
    ~LogCapture() { std::erase(logger_.sinks(), sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far, one record a line (with details on the lines that follow).
    std::string text() const { return stream_.str(); }

    // "LEVEL - message" of each record, without the time and logger fields.
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        std::istringstream in(stream_.str());
        std::string line;
        const std::string marker = " - " + logger_.name() + " - ";
        while (std::getline(in, line)) {
            const auto pos = line.find(marker);
            if (pos == std::string::npos) continue;  // a details line
            out.push_back(line.substr(pos + marker.size()));
        }
        return out;
    }

    // The records that begin with the prefix.
    std::vector<std::string> records_starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& r : records()) {
            if (r.starts_with(prefix)) out.push_back(r);
        }
        return out;
    }

    bool contains(const std::string& level_and_text) const {
        for (const auto& r : records()) {
            if (r == level_and_text) return true;
        }
        return false;
    }

private:
    spdlog::logger& logger_;
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace veltrane::testing
