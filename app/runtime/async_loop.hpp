#pragma once
// The background loop: one io_context on a thread of its own that runs every network operation
// of the application. Other threads hand work to it with run_in_async_loop and wait for the
// result; the loop thread itself never waits on it.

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

// The waits of the loop and the live listener. Only tests shorten them.
struct LoopTimings {
    std::chrono::milliseconds start_wait{5000};           // for a new loop to publish itself
    std::chrono::milliseconds operation_timeout{100000};  // for one handed-over operation
    std::chrono::milliseconds cleanup_timeout{5000};      // for the cell's clean-up at stop
    std::chrono::milliseconds join_timeout{5000};         // for the loop thread to end
    std::chrono::milliseconds listener_pause{5000};       // after a failed pull
    std::chrono::milliseconds splash_delay{2000};         // from splash_loaded to the target page
};
LoopTimings loop_timings();
void set_loop_timings(const LoopTimings& timings);

// An operation handed to the loop did not finish in time; it runs on.
class AsyncTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The loop thread's body: publishes a new loop, runs it until it is stopped.
void start_async_loop();

// Starts the loop thread unless one runs; throws std::runtime_error "Failed to start async
// loop" when its loop does not appear within the start wait.
void get_or_create_async_thread();

// True on the loop thread.
bool on_async_loop_thread();

// Closes the shared cell on the loop (if the slot holds one) and empties the slot.
asio::awaitable<void> cleanup_cell();

// Cleans up the shared cell (bounded), stops the loop and joins its thread (bounded).
// Does nothing when no loop runs.
void stop_async_loop();

namespace detail {
// Spawns `task` on the loop; the future ends with it. Starts the loop if needed; throws
// std::runtime_error "Async loop not available" when there is none.
std::future<void> hand_to_loop(std::function<asio::awaitable<void>()> task);
// Spawns `task` on the loop that runs now, without waiting for it; false when none runs.
bool spawn_on_running_loop(std::function<asio::awaitable<void>()> task);
// Waits for a handed-over task within the operation time-out; throws AsyncTimeout after it.
void wait_for_loop(std::future<void>& done);
}  // namespace detail

// Runs `operation` on the loop and returns its result on the calling thread, or rethrows its
// error unchanged. Never call it on the loop thread.
template <class T>
T run_in_async_loop(std::function<asio::awaitable<T>()> operation) {
    if constexpr (std::is_void_v<T>) {
        auto done = detail::hand_to_loop(std::move(operation));
        detail::wait_for_loop(done);
        done.get();
    } else {
        // Shared with the task: after a time-out the task runs on and still writes here.
        auto result = std::make_shared<std::optional<T>>();
        auto done = detail::hand_to_loop([operation = std::move(operation), result]() -> asio::awaitable<void> {
            result->emplace(co_await operation());
        });
        detail::wait_for_loop(done);
        done.get();
        return std::move(**result);
    }
}

}  // namespace brisklore
