/*
 * Installs a sink on construction that appends each library print as one string under a mutex, and
 * swaps in an empty sink on destruction; readers get copies of the gathered lines, so searches
 * never hold the lock.
 */
#pragma once
// Collects the library's diagnostic prints for the life of the object.

#include "veltrane/console_print.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::testing {

class PrintCapture {
public:
    PrintCapture() {
        set_print_sink([this](std::string_view text) {
            std::lock_guard lock(_mutex);
            _lines.emplace_back(text);
        });
    }
    // The installed lambda captures this, so it is replaced before the object goes and cannot
    // outlive it.
    ~PrintCapture() { set_print_sink({}); }
    PrintCapture(const PrintCapture&) = delete;
    PrintCapture& operator=(const PrintCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(_mutex);
        return _lines;
    }
    void clear() {
        std::lock_guard lock(_mutex);
        _lines.clear();
    }
    // Matches whole lines only: a line must equal the text exactly, unlike mentions.
    bool contains(std::string_view line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // True when some line holds the text anywhere in it.
    bool mentions(std::string_view text) const {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
};

}  // namespace veltrane::testing
