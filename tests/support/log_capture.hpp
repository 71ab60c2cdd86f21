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
        : _logger(logger_name == "veltrane" ? veltrane::log() : *veltrane::make_logger(logger_name)),
          _sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(_stream)) {
        _sink->set_formatter(make_log_formatter());
        _sink->set_level(spdlog::level::debug);
        _logger.sinks().push_back(_sink);
    }
    ~LogCapture() { std::erase(_logger.sinks(), _sink); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far, one record a line (with details on the lines that follow).
    std::string text() const { return _stream.str(); }

    // "LEVEL - message" of each record, without the time and logger fields.
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        std::istringstream in(_stream.str());
        std::string line;
        const std::string marker = " - " + _logger.name() + " - ";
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
    spdlog::logger& _logger;
    std::ostringstream _stream;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> _sink;
};

}  // namespace veltrane::testing
