// The background loop: results and errors handed back, the time-out, stops and restarts,
// many waiting threads at once, and the shared cell's clean-up at stop.

#include "app/runtime/async_loop.hpp"

#include "app/runtime/app_context.hpp"
#include "tests/support/exchange_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "veltrane/blocking_work.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/errors.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

namespace brisklore {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::LogCapture;
using veltrane::testing::TempDir;

asio::awaitable<void> sleep_on_loop(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
}

std::shared_ptr<veltrane::Cell> cell_in(const TempDir& dir) {
    veltrane::testing::write_credentials(dir.path(), "loop-cell", veltrane::testing::own_keys().private_pem);
    veltrane::ClientConfig config;
    config.credentials_path = dir.path();
    return std::make_shared<veltrane::Cell>(config);
}

class AsyncLoopTest : public ::testing::Test {
protected:
    AppContext context;

    void SetUp() override {
        Timeouts fast;
        fast.operation_timeout = 2s;
        fast.cleanup_timeout = 2s;
        fast.join_timeout = 2s;
        context.set_timeouts(fast);
    }
    void TearDown() override { stop_async_loop(); }
};

TEST_F(AsyncLoopTest, ResultComesBackFromTheLoopThread) {
    const auto result = run_in_async_loop<std::pair<int, bool>>([]() -> asio::awaitable<std::pair<int, bool>> {
        co_return std::pair{42, on_async_loop_thread()};
    });
    EXPECT_EQ(result.first, 42);
    EXPECT_TRUE(result.second);
    EXPECT_FALSE(on_async_loop_thread());
    run_in_async_loop<void>([]() -> asio::awaitable<void> { co_return; });
}

TEST_F(AsyncLoopTest, ErrorReachesTheCallerUnchanged) {
    try {
        run_in_async_loop<int>([]() -> asio::awaitable<int> {
            co_await sleep_on_loop(1ms);
            throw veltrane::NetworkError("Network error: refused");
        });
        FAIL() << "no error";
    } catch (const veltrane::NetworkError& e) {
        EXPECT_STREQ(e.what(), "Network error: refused");
    }
}

TEST_F(AsyncLoopTest, TimeOutLeavesTheOperationRunning) {
    auto timings = context.timeouts();
    timings.operation_timeout = 50ms;
    context.set_timeouts(timings);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    EXPECT_THROW(run_in_async_loop<void>([finished]() -> asio::awaitable<void> {
                     co_await sleep_on_loop(300ms);
                     *finished = true;
                 }),
                 AsyncTimeout);
    EXPECT_FALSE(*finished);
    // The loop runs on: a later operation queues behind the timer and sees it finished.
    timings.operation_timeout = 2s;
    context.set_timeouts(timings);
    const bool seen = run_in_async_loop<bool>([finished]() -> asio::awaitable<bool> {
        co_await sleep_on_loop(400ms);
        co_return finished->load();
    });
    EXPECT_TRUE(seen);
}

TEST_F(AsyncLoopTest, StopTwiceAndANewLoopAfterTheStop) {
    LogCapture logs("brisklore");
    EXPECT_EQ(run_in_async_loop<int>([]() -> asio::awaitable<int> { co_return 1; }), 1);
    stop_async_loop();
    stop_async_loop();
    EXPECT_EQ(run_in_async_loop<int>([]() -> asio::awaitable<int> { co_return 2; }), 2);
    EXPECT_EQ(logs.records(), (std::vector<std::string>{"INFO - Async event loop started", "INFO - Async event loop stopped",
                                                        "INFO - Async event loop started"}));
}

TEST_F(AsyncLoopTest, StopWithoutLoopDoesNothing) {
    stop_async_loop();
    LogCapture logs("brisklore");
    stop_async_loop();
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(AsyncLoopTest, ManyThreadsWaitAtOnce) {
    constexpr int callers = 24;
    std::atomic<int> waiting{0};
    std::vector<int> results(callers, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            results[i] = run_in_async_loop<int>([&waiting, i]() -> asio::awaitable<int> {
                ++waiting;
                // Each waits until every caller's operation is on the loop at once.
                while (waiting < callers) co_await sleep_on_loop(1ms);
                co_return i;
            });
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < callers; ++i) EXPECT_EQ(results[i], i);
}

TEST_F(AsyncLoopTest, StopClosesTheSharedCellAndEmptiesTheSlot) {
    TempDir dir;
    replace_shared_cell(cell_in(dir));
    // The loop logs its start after publishing itself; once a task has run, that line is out.
    run_in_async_loop<void>([]() -> asio::awaitable<void> { co_return; });
    LogCapture logs("brisklore");
    stop_async_loop();
    EXPECT_EQ(shared_cell(), nullptr);
    EXPECT_EQ(logs.records(), (std::vector<std::string>{"INFO - Cell resources cleaned up", "INFO - Async event loop stopped"}));
}

TEST_F(AsyncLoopTest, CleanUpThatTakesTooLongIsLoggedAndTheLoopStops) {
    auto timings = context.timeouts();
    timings.cleanup_timeout = 50ms;
    context.set_timeouts(timings);
    TempDir dir;
    replace_shared_cell(cell_in(dir));
    // The loop thread is busy for a while, so the clean-up cannot run in time.
    std::thread busy([] {
        try {
            run_in_async_loop<void>([]() -> asio::awaitable<void> {
                std::this_thread::sleep_for(300ms);
                co_return;
            });
        } catch (const std::future_error&) {
            // abandoned with the stopped loop
        }
    });
    std::this_thread::sleep_for(50ms);
    LogCapture logs("brisklore");
    stop_async_loop();
    busy.join();
    EXPECT_EQ(logs.records(), (std::vector<std::string>{"ERROR - Error during cleanup: cell clean-up did not finish in time",
                                                        "INFO - Async event loop stopped"}));
    // A new loop works.
    EXPECT_EQ(run_in_async_loop<int>([]() -> asio::awaitable<int> { co_return 7; }), 7);
}

TEST_F(AsyncLoopTest, OperationPendingAtStopFailsInsteadOfWaitingOut) {
    auto timings = context.timeouts();
    timings.operation_timeout = 60s;
    context.set_timeouts(timings);
    std::atomic<bool> started{false};
    std::exception_ptr failure;
    std::thread caller([&] {
        try {
            run_in_async_loop<void>([&started]() -> asio::awaitable<void> {
                started = true;
                co_await sleep_on_loop(30s);
            });
        } catch (...) {
            failure = std::current_exception();
        }
    });
    while (!started) std::this_thread::sleep_for(1ms);
    const auto before = std::chrono::steady_clock::now();
    stop_async_loop();
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);  // a hang guard, not a measure
    EXPECT_THROW(std::rethrow_exception(failure), std::future_error);
}

// A file operation that ends after the loop has stopped hands its result to a loop that is
// still there: the loop waits for such work before it goes, instead of leaving it a freed one.
TEST_F(AsyncLoopTest, BlockingWorkEndingAfterTheStopFindsItsLoopStillThere) {
    auto timings = context.timeouts();
    timings.join_timeout = 0ms;  // the stop does not wait for the loop thread
    context.set_timeouts(timings);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> began{false};
    std::thread caller([&began, released] {
        try {
            run_in_async_loop<void>([&began, released]() -> asio::awaitable<void> {
                auto work = [&began, released] {
                    began = true;
                    released.wait();
                    return std::string(1000, 'x');
                };
                co_await veltrane::run_blocking(work);
            });
        } catch (const std::exception&) {  // the loop went before the work ended
        }
    });
    while (!began) std::this_thread::sleep_for(1ms);
    stop_async_loop();
    // Time for a loop that did not wait to be gone before the work ends; no outcome depends on it.
    std::this_thread::sleep_for(50ms);
    release.set_value();
    caller.join();
    EXPECT_TRUE(veltrane::blocking_work_settled_within(5s));
}

TEST_F(AsyncLoopTest, ACellHeldByAnOperationOutlivesItsReplacement) {
    TempDir dir;
    replace_shared_cell(cell_in(dir));
    std::weak_ptr<veltrane::Cell> first = shared_cell();
    std::atomic<bool> started{false};
    std::thread caller([&] {
        auto cell = shared_cell();
        run_in_async_loop<void>([cell, &started]() -> asio::awaitable<void> {
            started = true;
            co_await sleep_on_loop(100ms);
            EXPECT_EQ(cell->host, "loop-cell");
            co_await cell->close();
        });
    });
    while (!started) std::this_thread::sleep_for(1ms);
    auto old = replace_shared_cell(nullptr);
    old.reset();
    EXPECT_FALSE(first.expired());
    caller.join();
    // The operation's frame lets go of it on the loop thread once it has finished.
    for (int i = 0; i < 200 && !first.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(first.expired());
}

// The context: one at a time, each from the defaults, whatever the one before held.
TEST(AppContextTest, OneLivesAtATimeAndEachStartsFresh) {
    TempDir dir;
    {
        AppContext first;
        EXPECT_EQ(&app_context(), &first);
        EXPECT_THROW(AppContext second, std::logic_error);
        first.replace_cell(cell_in(dir));
        first.set_listener_running(true);
        first.set_clipboard_path("/nowhere");
        first.kept_pushes().keep("{}", std::nullopt);
        Timeouts short_ones;
        short_ones.operation_timeout = 1ms;
        first.set_timeouts(short_ones);
    }
    EXPECT_THROW(app_context(), std::logic_error);

    AppContext next;
    EXPECT_FALSE(next.cell());
    EXPECT_FALSE(next.window());
    EXPECT_FALSE(next.listener_running());
    EXPECT_FALSE(next.clipboard_path());
    EXPECT_EQ(next.kept_pushes().since(0)["entries"].size(), 0u);
    EXPECT_EQ(next.timeouts().operation_timeout, Timeouts{}.operation_timeout);
    EXPECT_THROW(next.renderer(), std::logic_error);
}

TEST(AppContextTest, EndingClosesTheSharedCellOnItsLoop) {
    TempDir dir;
    std::weak_ptr<veltrane::Cell> cell;
    std::optional<LogCapture> logs;
    {
        AppContext context;
        auto shared = cell_in(dir);
        cell = shared;
        context.replace_cell(std::move(shared));
        run_in_async_loop<void>([]() -> asio::awaitable<void> { co_return; });
        logs.emplace("brisklore");
    }
    EXPECT_TRUE(cell.expired());
    EXPECT_EQ(logs->records(), (std::vector<std::string>{"INFO - Cell resources cleaned up", "INFO - Async event loop stopped"}));
}

}  // namespace
}  // namespace brisklore
