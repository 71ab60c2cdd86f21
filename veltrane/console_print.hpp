#pragma once
// The library's diagnostic lines (its "❌ …" and raw-reply prints). They go to standard
// output unless a program redirects them; the command-line tool sends them to standard error.

#include <functional>
#include <string_view>

namespace veltrane {

// Writes the text and a line feed to the current print sink.
void print_line(std::string_view text);

// Replaces the sink; an empty function restores standard output. The sink receives the
// text without the line feed.
void set_print_sink(std::function<void(std::string_view)> sink);

}  // namespace veltrane
