#include "veltrane/logging.hpp"

#include "veltrane/utf8.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <mutex>
#include <optional>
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

namespace {

// Characters that a reader of the log could take for a line break or that reorder or hide
// what a line shows: C0 and C1 controls, DEL, the Unicode line and paragraph separators, and
// the bidirectional formatting characters.
bool escaped_in_log(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// \xNN up to U+00FF (and for a byte that is not part of well-formed UTF-8), \uNNNN above.
void append_escape(std::string& out, char32_t c) {
    static constexpr char hex[] = "0123456789abcdef";
    const int digits = c <= 0xff ? 2 : 4;
    out += c <= 0xff ? "\\x" : "\\u";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xf];
}

}  // namespace

std::string log_value(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + 16);
    std::size_t shown = 0;
    std::size_t left_out = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        // A byte outside well-formed UTF-8 (an overlong form, a surrogate, a cut sequence)
        // counts as one character and is always escaped: a lenient reader might decode it
        // into one of the characters above.
        const std::optional<char32_t> c = utf8::next_code_point(text, i);
        if (!c) ++i;
        if (shown == limit) {
            ++left_out;
            continue;
        }
        ++shown;
        if (!c) {
            append_escape(out, static_cast<unsigned char>(text[start]));
        } else if (escaped_in_log(*c)) {
            append_escape(out, *c);
        } else {
            out.append(text, start, i - start);
        }
    }
    if (left_out == 0) return out;
    return out + "... <" + std::to_string(left_out) + " more characters left out>";
}

std::string with_details(std::string_view message, std::string_view details) {
    std::string out(message);
    out += '\n';
    out += details;
    return out;
}

}  // namespace veltrane
