#include "app/runtime/async_loop.hpp"

#include "app/app_log.hpp"
#include "veltrane/blocking_work.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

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

// The loop whose thread this is (its state), or null.
thread_local const void* loop_of_thread = nullptr;

std::future<void> spawn_on(asio::io_context& loop, AsyncLoop::Task task) {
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

// Shared with the loop thread, which may outlive the loop object when it never ends.
struct AsyncLoop::State {
    std::mutex mutex;
    std::condition_variable published;
    std::shared_ptr<asio::io_context> loop;
    std::shared_ptr<LoopThread> thread;
    // One stop at a time: a second caller waits for the first and then finds the loop gone.
    std::mutex stop_mutex;

    std::shared_ptr<asio::io_context> current() {
        std::lock_guard lock(mutex);
        return loop;
    }

    // The loop thread's body: publishes a new loop, runs it until it is stopped.
    void run_thread() {
        auto own = std::make_shared<asio::io_context>(1);
        {
            auto work = asio::make_work_guard(*own);
            {
                std::lock_guard lock(mutex);
                loop = own;
            }
            published.notify_all();
            loop_of_thread = this;
            app_log().info("Async event loop started");
            own->run();
        }
        // The slot is emptied by the stop; what is left pending on the loop is dropped with
        // it here, on its own thread, once no blocking work may still hand it a result. Work
        // that never ends keeps the loop for the rest of the process instead.
        {
            std::lock_guard lock(mutex);
            if (loop == own) loop.reset();
        }
        if (!veltrane::blocking_work_settled_within(std::chrono::seconds(30))) {
            app_log().error("Blocking work still runs after the loop stopped; the loop is kept");
            // Kept for the rest of the process rather than by this state: the work may hand
            // its result to the loop after both the loop object and this thread are gone.
            static std::mutex kept_mutex;
            static std::vector<std::shared_ptr<asio::io_context>> kept;
            std::lock_guard lock(kept_mutex);
            kept.push_back(own);
        }
        own.reset();
        loop_of_thread = nullptr;
    }
};

bool on_async_loop_thread() {
    return loop_of_thread != nullptr;
}

bool AsyncLoop::runs_this_thread() const {
    return loop_of_thread == _state.get();
}

AsyncLoop::AsyncLoop() : _state(std::make_shared<State>()) {}

AsyncLoop::~AsyncLoop() {
    stop({}, std::chrono::milliseconds(0), std::chrono::milliseconds(5000));
}

void AsyncLoop::start(std::chrono::milliseconds start_wait) {
    std::unique_lock lock(_state->mutex);
    auto& s = *_state;
    if (!s.thread || s.thread->has_ended()) {
        auto thread = std::make_shared<LoopThread>();
        s.thread = thread;
        s.loop.reset();
        thread->worker = std::thread([state = _state, ended = thread->ended_promise] {
            try {
                state->run_thread();
            } catch (const std::exception& e) {
                app_log().error("Async event loop failed: {}", e.what());
            }
            ended->set_value();
        });
    }
    // Also when another caller has just started the thread: its loop may not be published yet.
    const auto deadline = std::chrono::steady_clock::now() + start_wait;
    s.published.wait_until(lock, deadline, [&] { return s.loop != nullptr; });
    if (!s.loop) throw std::runtime_error("Failed to start async loop");
}

std::future<void> AsyncLoop::hand(Task task, std::chrono::milliseconds start_wait) {
    start(start_wait);
    auto loop = _state->current();
    if (!loop) throw std::runtime_error("Async loop not available");
    return spawn_on(*loop, std::move(task));
}

bool AsyncLoop::spawn_if_running(Task task) {
    auto loop = _state->current();
    if (!loop) return false;
    spawn_on(*loop, std::move(task));
    return true;
}

void AsyncLoop::_wait(std::future<void>& done, std::chrono::milliseconds limit) {
    if (done.wait_for(limit) != std::future_status::ready) throw AsyncTimeout("Operation timed out");
}

void AsyncLoop::stop(Task last, std::chrono::milliseconds last_limit, std::chrono::milliseconds join_limit) {
    std::lock_guard stopping(_state->stop_mutex);
    auto loop = _state->current();
    if (!loop || loop->stopped()) return;

    if (last) {
        try {
            auto done = spawn_on(*loop, std::move(last));
            if (done.wait_for(last_limit) != std::future_status::ready) {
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
        std::lock_guard lock(_state->mutex);
        thread = _state->thread;
    }
    if (thread && !runs_this_thread()) thread->join_if_ended_within(join_limit);

    app_log().info("Async event loop stopped");
    std::lock_guard lock(_state->mutex);
    if (_state->loop == loop) _state->loop.reset();
    if (_state->thread == thread) _state->thread.reset();
}

}  // namespace brisklore
