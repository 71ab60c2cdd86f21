#include "app/runtime/async_loop.hpp"

#include "app/app_log.hpp"
#include "app/runtime/app_slots.hpp"
#include "app/runtime/sync_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace brisklore {
namespace {

// The loop thread. `ended` tells when its body has returned; the stop then joins it, so that
// the thread's own clean-up at its exit (the thread-local state of OpenSSL among it) is over
// before the process goes on to end and frees that state from under it. A thread that never
// ends is detached instead, so that it never holds the process open.
struct LoopThread {
    std::shared_ptr<std::promise<void>> ended_promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> ended = ended_promise->get_future().share();
    std::thread worker;
    std::mutex join_mutex;

    LoopThread() = default;
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;
    ~LoopThread() {
        if (worker.joinable()) worker.detach();
    }

    bool has_ended() const { return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    void join_if_ended_within(std::chrono::milliseconds limit) {
        if (ended.wait_for(limit) != std::future_status::ready) return;
        std::lock_guard lock(join_mutex);
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
    }
};

struct LoopSlots {
    std::mutex mutex;
    std::condition_variable published;
    std::shared_ptr<asio::io_context> async_loop;
    std::shared_ptr<LoopThread> async_thread;
    LoopTimings timings;
};

LoopSlots& slots() {
    static LoopSlots s;
    return s;
}

// One stop at a time: a second caller waits for the first and then finds the loop gone.
std::mutex& stop_mutex() {
    static std::mutex m;
    return m;
}

thread_local bool is_loop_thread = false;

std::shared_ptr<asio::io_context> current_loop() {
    std::lock_guard lock(slots().mutex);
    return slots().async_loop;
}

std::future<void> spawn_on(asio::io_context& loop, std::function<asio::awaitable<void>()> task) {
    auto promise = std::make_shared<std::promise<void>>();
    auto done = promise->get_future();
    // Spawned from the loop thread itself, so that the coroutine is only ever touched there.
    asio::post(loop, [&loop, task = std::move(task), promise]() mutable {
        asio::co_spawn(loop, std::move(task), [promise](std::exception_ptr error) {
            if (error) {
                promise->set_exception(error);
            } else {
                promise->set_value();
            }
        });
    });
    return done;
}

}  // namespace

LoopTimings loop_timings() {
    std::lock_guard lock(slots().mutex);
    return slots().timings;
}

void set_loop_timings(const LoopTimings& timings) {
    std::lock_guard lock(slots().mutex);
    slots().timings = timings;
}

void start_async_loop() {
    auto loop = std::make_shared<asio::io_context>(1);
    {
        auto work = asio::make_work_guard(*loop);
        {
            std::lock_guard lock(slots().mutex);
            slots().async_loop = loop;
        }
        slots().published.notify_all();
        is_loop_thread = true;
        app_log().info("Async event loop started");
        loop->run();
    }
    // The slot is emptied by stop_async_loop; what is left pending on the loop is dropped with
    // it here, on its own thread.
    {
        std::lock_guard lock(slots().mutex);
        if (slots().async_loop == loop) slots().async_loop.reset();
    }
    loop.reset();
    is_loop_thread = false;
}

void get_or_create_async_thread() {
    std::unique_lock lock(slots().mutex);
    auto& s = slots();
    if (!s.async_thread || s.async_thread->has_ended()) {
        auto thread = std::make_shared<LoopThread>();
        s.async_thread = thread;
        s.async_loop.reset();
        thread->worker = std::thread([ended = thread->ended_promise] {
            try {
                start_async_loop();
            } catch (const std::exception& e) {
                app_log().error("Async event loop failed: {}", e.what());
            }
            ended->set_value();
        });
    }
    // Also when another caller has just started the thread: its loop may not be published yet.
    const auto deadline = std::chrono::steady_clock::now() + s.timings.start_wait;
    s.published.wait_until(lock, deadline, [&] { return s.async_loop != nullptr; });
    if (!s.async_loop) throw std::runtime_error("Failed to start async loop");
}

bool on_async_loop_thread() {
    return is_loop_thread;
}

asio::awaitable<void> cleanup_cell() {
    auto cell = co_await swap_cell_on_loop(nullptr);
    if (!cell) co_return;
    try {
        co_await cell->close();
        app_log().info("Cell resources cleaned up");
    } catch (const std::exception& e) {
        app_log().error("Error cleaning up cell: {}", e.what());
    }
}

void stop_async_loop() {
    std::lock_guard stopping(stop_mutex());
    auto loop = current_loop();
    if (!loop || loop->stopped()) return;
    const LoopTimings timings = loop_timings();

    if (shared_cell()) {
        try {
            auto done = spawn_on(*loop, [] { return cleanup_cell(); });
            if (done.wait_for(timings.cleanup_timeout) != std::future_status::ready) {
                throw AsyncTimeout("cell clean-up did not finish in time");
            }
            done.get();
        } catch (const std::exception& e) {
            app_log().error("Error during cleanup: {}", e.what());
        }
    }

    loop->stop();
    std::shared_ptr<LoopThread> thread;
    {
        std::lock_guard lock(slots().mutex);
        thread = slots().async_thread;
    }
    if (thread && !is_loop_thread) thread->join_if_ended_within(timings.join_timeout);

    app_log().info("Async event loop stopped");
    std::lock_guard lock(slots().mutex);
    if (slots().async_loop == loop) slots().async_loop.reset();
    if (slots().async_thread == thread) slots().async_thread.reset();
}

namespace detail {

std::future<void> hand_to_loop(std::function<asio::awaitable<void>()> task) {
    get_or_create_async_thread();
    auto loop = current_loop();
    if (!loop) throw std::runtime_error("Async loop not available");
    return spawn_on(*loop, std::move(task));
}

bool spawn_on_running_loop(std::function<asio::awaitable<void>()> task) {
    auto loop = current_loop();
    if (!loop) return false;
    spawn_on(*loop, std::move(task));
    return true;
}

void wait_for_loop(std::future<void>& done) {
    if (done.wait_for(loop_timings().operation_timeout) != std::future_status::ready) {
        throw AsyncTimeout("Operation timed out");
    }
}

}  // namespace detail

}  // namespace brisklore
