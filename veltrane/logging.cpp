#include "veltrane/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace veltrane {
namespace {

// spdlog's own level names are lower case ("warning"); records carry the upper-case names.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = "DEBUG";
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARNING"; break;
            case spdlog::level::err: name = "ERROR"; break;
            case spdlog::level::critical: name = "CRITICAL"; break;
            default: name = "NOTSET"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

std::shared_ptr<spdlog::sinks::stderr_sink_mt>& stderr_sink() {
    static auto sink = [] {
        auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        s->set_formatter(make_log_formatter());
        s->set_level(spdlog::level::info);
        return s;
    }();
    return sink;
}

std::mutex registry_mutex;

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*');
    formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
    return formatter;
}

std::shared_ptr<spdlog::logger> make_logger(const std::string& name) {
    std::lock_guard lock(registry_mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, stderr_sink());
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
    spdlog::register_logger(logger);
    return logger;
}

spdlog::logger& log() {
    static std::shared_ptr<spdlog::logger> logger = make_logger("veltrane");
    return *logger;
}

void set_stderr_level(spdlog::level::level_enum level) {
    stderr_sink()->set_level(level);
}

std::string log_value(std::string_view text, std::size_t limit) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(text.size(), limit) + 16);
    std::size_t shown = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        const bool starts_character = (u & 0xc0) != 0x80;
        if (starts_character && shown++ == limit) break;
        if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 0xf];
        } else {
            out += text[i];
        }
    }
    if (i == text.size()) return out;
    std::size_t left_out = 0;
    for (; i < text.size(); ++i) left_out += (static_cast<unsigned char>(text[i]) & 0xc0) != 0x80;
    return out + "... <" + std::to_string(left_out) + " more characters left out>";
}

std::string with_details(std::string_view message, std::string_view details) {
    std::string out(message);
    out += '\n';
    out += details;
    return out;
}

}  // namespace veltrane
