#pragma once
// Waiting on the condition a test stands for, never on a fixed time: the condition is asked
// every few milliseconds, and the limit is a hang guard, not a measure of speed.

#include <chrono>
#include <thread>

namespace veltrane::testing {

// Long enough for WebKit or a child process under the sanitizers to start.
inline constexpr std::chrono::seconds patience{90};

// Whether `condition` holds within `limit`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = patience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace veltrane::testing
