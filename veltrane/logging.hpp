#pragma once
// Log records: "2026-12-16 08:11:34,123 - veltrane - WARNING - text", INFO and above on
// standard error.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace veltrane {

// The library's logger, named "veltrane".
spdlog::logger& log();

// A logger with the record format and the standard-error sink, for the programs built on
// the library (the application logs under its own name). Returns the existing one when a
// logger of that name is already registered.
std::shared_ptr<spdlog::logger> make_logger(const std::string& name);

// The record format, for sinks that programs or tests attach themselves.
std::unique_ptr<spdlog::formatter> make_log_formatter();

// The level from which records reach standard error (INFO unless changed). Loggers
// themselves pass DEBUG records on, so that attached sinks may see them.
void set_stderr_level(spdlog::level::level_enum level);

// Characters of an outside value that a log line shows before it cuts the value.
inline constexpr std::size_t log_value_limit = 1000;

// A value from outside (the network, a page) as it may stand in a log line: C0 and C1
// controls and DEL written as \xNN, the line and paragraph separators and the bidirectional
// formatting characters as \uNNNN, and each byte outside well-formed UTF-8 as \xNN, so that
// no value can start a record of its own or disguise one; a value longer than `limit`
// characters cut, with the count of characters left out.
std::string log_value(std::string_view text, std::size_t limit = log_value_limit);

// A record "with details attached": the message, then the underlying error's description
// on the following line.
std::string with_details(std::string_view message, std::string_view details);

}  // namespace veltrane
