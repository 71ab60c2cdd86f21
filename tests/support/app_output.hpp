#pragma once
// Reading what a program of ours run by a test printed: the reports of its pages and commands
// on standard output ("REPORT <name> <json>"), and its log records on standard error.

#include "veltrane/json_text.hpp"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace brisklore::testing {

struct Report {
    std::string name;
    veltrane::Json value;
};

// Every report in the output so far, in order.
inline std::vector<Report> reports_in(const std::string& out) {
    std::vector<Report> reports;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("REPORT ", 0) != 0) continue;
        const auto space = line.find(' ', 7);
        reports.push_back({line.substr(7, space - 7), veltrane::Json::parse(line.substr(space + 1))});
    }
    return reports;
}

// The log records of the application ("LEVEL - message"), without time and logger.
inline std::vector<std::string> app_records(const std::string& err) {
    std::vector<std::string> records;
    std::istringstream lines(err);
    std::string line;
    const std::string marker = " - brisklore - ";
    while (std::getline(lines, line)) {
        const auto at = line.find(marker);
        if (at != std::string::npos) records.push_back(line.substr(at + marker.size()));
    }
    return records;
}

inline bool has_record(const std::string& err, const std::string& record) {
    const auto records = app_records(err);
    return std::find(records.begin(), records.end(), record) != records.end();
}

// The records that begin with `prefix`.
inline std::vector<std::string> records_starting(const std::string& err, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& record : app_records(err)) {
        if (record.starts_with(prefix)) out.push_back(std::move(record));
    }
    return out;
}

}  // namespace brisklore::testing
