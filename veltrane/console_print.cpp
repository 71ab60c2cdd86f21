/*
 * Each line goes to the sink installed by set_print_sink, or to stdout with a newline and a flush
 * when none is set. One mutex serialises both the printing and the swapping of sinks.
 */
#include "veltrane/console_print.hpp"

#include <cstdio>
#include <mutex>

namespace veltrane {
namespace {

std::mutex sink_mutex;
std::function<void(std::string_view)>& current_sink() {
    static std::function<void(std::string_view)> sink;
    return sink;
}

}  // namespace

void print_line(std::string_view text) {
    std::lock_guard lock(sink_mutex);
    if (auto& sink = current_sink()) {
        sink(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void set_print_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(sink_mutex);
    current_sink() = std::move(sink);
}

}  // namespace veltrane
