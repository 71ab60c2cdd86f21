#pragma once
// A real window under Xvfb whose test page reports back through a bridge operation "report":
// the window's loop runs on the test's (main) thread while a driver works it from another, as
// the application's bridge and loop threads do.

#include "app/webview/webview_window.hpp"
#include "tests/support/eventually.hpp"
#include "veltrane/json_text.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brisklore::testing {

// A hang guard only: WebKit under the sanitizers is slow to start.
inline constexpr std::chrono::seconds page_patience = veltrane::testing::patience;

// Every value the page reported, by name, in order.
class PageReports {
public:
    void put(const std::string& name, veltrane::Json value) {
        std::lock_guard lock(_mutex);
        _values[name].push_back(std::move(value));
        _changed.notify_all();
    }
    // Waits until `count` values of `name` are in; all of them.
    std::vector<veltrane::Json> wait(const std::string& name, std::size_t count = 1,
                                     std::chrono::milliseconds limit = page_patience) {
        std::unique_lock lock(_mutex);
        if (!_changed.wait_for(lock, limit, [&] { return _values[name].size() >= count; })) {
            throw std::runtime_error("the page did not report " + name);
        }
        return _values[name];
    }
    std::vector<veltrane::Json> values(const std::string& name) {
        std::lock_guard lock(_mutex);
        return _values[name];
    }

    // The bridge operation of the test pages: report(name, value), answered at once.
    std::function<veltrane::Json(const veltrane::Json&)> operation() {
        return [this](const veltrane::Json& args) {
            put(args.at(0).get<std::string>(), args.size() > 1 ? args.at(1) : veltrane::Json());
            return veltrane::Json();
        };
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::map<std::string, std::vector<veltrane::Json>> _values;
};

inline bool have_display() {
    return std::getenv("DISPLAY") != nullptr;
}

// Runs `window` on this thread while `drive` works it from another; the loop ends when
// `drive` returns (or throws, which is rethrown here), unless the window has ended by itself
// (closed) before.
inline RunEnd run_window_with(Window& window, const std::function<void(Window&)>& drive) {
    std::exception_ptr failure;
    std::thread driver([&] {
        try {
            drive(window);
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            window.quit();
        } catch (const WindowClosed&) {  // the window has ended by itself
        }
    });
    const RunEnd end = window.run();
    driver.join();
    if (failure) std::rethrow_exception(failure);
    return end;
}

using veltrane::testing::eventually;

}  // namespace brisklore::testing
