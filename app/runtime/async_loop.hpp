#pragma once
// The background loop: one io_context on a thread of its own that runs every network operation
// of the application. Other threads hand work to it and wait for the result; the loop thread
// itself never waits on it. Each application context owns the loop of its run.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace brisklore {

namespace asio = boost::asio;

// An operation handed to the loop did not finish in time; it runs on.
class AsyncTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True on the thread of any loop.
bool on_async_loop_thread();

class AsyncLoop {
public:
    using Task = std::function<asio::awaitable<void>()>;

    AsyncLoop();
    // Stops a loop that still runs, as stop() does with no last task.
    ~AsyncLoop();
    AsyncLoop(const AsyncLoop&) = delete;
    AsyncLoop& operator=(const AsyncLoop&) = delete;

    // Starts the loop thread unless one runs; throws std::runtime_error "Failed to start async
    // loop" when its loop does not appear within `start_wait`.
    void start(std::chrono::milliseconds start_wait);

    // Spawns `task` on the loop; the future ends with it. Starts the loop if needed; throws
    // std::runtime_error "Async loop not available" when there is none.
    std::future<void> hand(Task task, std::chrono::milliseconds start_wait);
    // Spawns `task` on the loop that runs now, without waiting for it; false when none runs.
    bool spawn_if_running(Task task);
    // True on this loop's thread.
    bool runs_this_thread() const;

    // Runs `operation` on the loop and returns its result on the calling thread, or rethrows
    // its error unchanged; throws AsyncTimeout after `limit`. Never call it on the loop thread.
    template <class T>
    T run(std::function<asio::awaitable<T>()> operation, std::chrono::milliseconds limit,
          std::chrono::milliseconds start_wait);

    // Runs `last` on the loop (when given) within `last_limit`, then stops the loop and joins
    // its thread within `join_limit`. Does nothing when no loop runs; one stop at a time.
    void stop(Task last, std::chrono::milliseconds last_limit, std::chrono::milliseconds join_limit);

private:
    struct State;
    std::shared_ptr<State> _state;

    static void _wait(std::future<void>& done, std::chrono::milliseconds limit);
};

template <class T>
T AsyncLoop::run(std::function<asio::awaitable<T>()> operation, std::chrono::milliseconds limit,
                 std::chrono::milliseconds start_wait) {
    if constexpr (std::is_void_v<T>) {
        auto done = hand(std::move(operation), start_wait);
        _wait(done, limit);
        done.get();
    } else {
        // Shared with the task: after a time-out the task runs on and still writes here.
        auto result = std::make_shared<std::optional<T>>();
        auto done = hand(
            [operation = std::move(operation), result]() -> asio::awaitable<void> {
                result->emplace(co_await operation());
            },
            start_wait);
        _wait(done, limit);
        done.get();
        return std::move(**result);
    }
}

}  // namespace brisklore
