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
    void TearDown() override { context.stop_loop(); }
};

TEST_F(AsyncLoopTest, ResultComesBackFromTheLoopThread) {
    const auto result = context.run_on_loop<std::pair<int, bool>>([]() -> asio::awaitable<std::pair<int, bool>> {
        co_return std::pair{42, on_async_loop_thread()};
    });
    EXPECT_EQ(result.first, 42);
    EXPECT_TRUE(result.second);
    EXPECT_FALSE(on_async_loop_thread());
    context.run_on_loop<void>([]() -> asio::awaitable<void> { co_return; });
}

TEST_F(AsyncLoopTest, ErrorReachesTheCallerUnchanged) {
    try {
        context.run_on_loop<int>([]() -> asio::awaitable<int> {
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
    EXPECT_THROW(context.run_on_loop<void>([finished]() -> asio::awaitable<void> {
                     co_await sleep_on_loop(300ms);
                     *finished = true;
                 }),
                 AsyncTimeout);
    EXPECT_FALSE(*finished);
    // The loop runs on: a later operation queues behind the timer and sees it finished.
    timings.operation_timeout = 2s;
    context.set_timeouts(timings);
    const bool seen = context.run_on_loop<bool>([finished]() -> asio::awaitable<bool> {
        co_await sleep_on_loop(400ms);
        co_return finished->load();
    });
    EXPECT_TRUE(seen);
}

TEST_F(AsyncLoopTest, StopTwiceAndANewLoopAfterTheStop) {
    LogCapture logs("brisklore");
    EXPECT_EQ(context.run_on_loop<int>([]() -> asio::awaitable<int> { co_return 1; }), 1);
    context.stop_loop();
    context.stop_loop();
    EXPECT_EQ(context.run_on_loop<int>([]() -> asio::awaitable<int> { co_return 2; }), 2);
    EXPECT_EQ(logs.records(), (std::vector<std::string>{"INFO - Async event loop started", "INFO - Async event loop stopped",
                                                        "INFO - Async event loop started"}));
}

TEST_F(AsyncLoopTest, StopWithoutLoopDoesNothing) {
    context.stop_loop();
    LogCapture logs("brisklore");
    context.stop_loop();
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(AsyncLoopTest, ManyThreadsWaitAtOnce) {
    constexpr int callers = 24;
    std::atomic<int> waiting{0};
    std::vector<int> results(callers, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            results[i] = context.run_on_loop<int>([&waiting, i]() -> asio::awaitable<int> {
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
    context.replace_cell(cell_in(dir));
    // The loop logs its start after publishing itself; once a task has run, that line is out.
    context.run_on_loop<void>([]() -> asio::awaitable<void> { co_return; });
    LogCapture logs("brisklore");
    context.stop_loop();
    EXPECT_EQ(context.cell(), nullptr);
    EXPECT_EQ(logs.records(), (std::vector<std::string>{"INFO - Cell resources cleaned up", "INFO - Async event loop stopped"}));
}

TEST_F(AsyncLoopTest, CleanUpThatTakesTooLongIsLoggedAndTheLoopStops) {
    auto timings = context.timeouts();
    timings.cleanup_timeout = 50ms;
    context.set_timeouts(timings);
    TempDir dir;
    context.replace_cell(cell_in(dir));
    // The loop thread is busy for a while, so the clean-up cannot run in time.
    std::thread busy([this] {
        try {
            context.run_on_loop<void>([]() -> asio::awaitable<void> {
                std::this_thread::sleep_for(300ms);
                co_return;
            });
        } catch (const std::future_error&) {
            // abandoned with the stopped loop
        }
    });
    std::this_thread::sleep_for(50ms);
    LogCapture logs("brisklore");
    context.stop_loop();
    busy.join();
    EXPECT_EQ(logs.records(), (std::vector<std::string>{"ERROR - Error during cleanup: cell clean-up did not finish in time",
                                                        "INFO - Async event loop stopped"}));
    // A new loop works.
    EXPECT_EQ(context.run_on_loop<int>([]() -> asio::awaitable<int> { co_return 7; }), 7);
}

TEST_F(AsyncLoopTest, OperationPendingAtStopFailsInsteadOfWaitingOut) {
    auto timings = context.timeouts();
    timings.operation_timeout = 60s;
    context.set_timeouts(timings);
    std::atomic<bool> started{false};
    std::exception_ptr failure;
    std::thread caller([&] {
        try {
            context.run_on_loop<void>([&started]() -> asio::awaitable<void> {
                started = true;
                co_await sleep_on_loop(30s);
            });
        } catch (...) {
            failure = std::current_exception();
        }
    });
    while (!started) std::this_thread::sleep_for(1ms);
    const auto before = std::chrono::steady_clock::now();
    context.stop_loop();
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
    std::thread caller([this, &began, released] {
        try {
            context.run_on_loop<void>([&began, released]() -> asio::awaitable<void> {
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
    context.stop_loop();
    // Time for a loop that did not wait to be gone before the work ends; no outcome depends on it.
    std::this_thread::sleep_for(50ms);
    release.set_value();
    caller.join();
    EXPECT_TRUE(veltrane::blocking_work_settled_within(5s));
}

TEST_F(AsyncLoopTest, ACellHeldByAnOperationOutlivesItsReplacement) {
    TempDir dir;
    context.replace_cell(cell_in(dir));
    std::weak_ptr<veltrane::Cell> first = context.cell();
    std::atomic<bool> started{false};
    std::thread caller([&] {
        auto cell = context.cell();
        context.run_on_loop<void>([cell, &started]() -> asio::awaitable<void> {
            started = true;
            co_await sleep_on_loop(100ms);
            EXPECT_EQ(cell->host, "loop-cell");
            co_await cell->close();
        });
    });
    while (!started) std::this_thread::sleep_for(1ms);
    auto old = context.replace_cell(nullptr);
    old.reset();
    EXPECT_FALSE(first.expired());
    caller.join();
    // The operation's frame lets go of it on the loop thread once it has finished.
    for (int i = 0; i < 200 && !first.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(first.expired());
}

// Contexts share nothing: two live at once, each with its own loop and cell, and a context
// made after another has gone starts from the defaults whatever that one held.
TEST(AppContextTest, TwoLiveAtOnceEachWithItsOwnLoopAndCell) {
    TempDir first_dir;
    TempDir second_dir;
    veltrane::testing::write_credentials(second_dir.path(), "other-cell", veltrane::testing::own_keys().private_pem);
    veltrane::ClientConfig second_config;
    second_config.credentials_path = second_dir.path();

    AppContext first;
    AppContext second;
    first.replace_cell(cell_in(first_dir));
    second.set_client_config(second_config);
    EXPECT_EQ(second.cell_or_default()->host, "other-cell");
    EXPECT_EQ(first.cell()->host, "loop-cell");

    // Each operation waits on its loop until the other context's has started on its own: they
    // only both end when the two loops run at the same time.
    std::atomic<int> started{0};
    const auto meet = [&started](AppContext& own, AppContext& other) {
        return own.run_on_loop<std::string>([&]() -> asio::awaitable<std::string> {
            if (!own.loop().runs_this_thread() || other.loop().runs_this_thread()) co_return "wrong loop";
            ++started;
            while (started < 2) co_await sleep_on_loop(1ms);
            co_return own.cell()->host;
        });
    };
    std::string second_host;
    std::thread other([&] { second_host = meet(second, first); });
    EXPECT_EQ(meet(first, second), "loop-cell");
    other.join();
    EXPECT_EQ(second_host, "other-cell");

    // Stopping one leaves the other's loop and cell as they were.
    first.stop_loop();
    EXPECT_EQ(first.cell(), nullptr);
    EXPECT_EQ(second.cell()->host, "other-cell");
    EXPECT_EQ(second.run_on_loop<int>([]() -> asio::awaitable<int> { co_return 3; }), 3);
}

TEST(AppContextTest, EachStartsFresh) {
    TempDir dir;
    {
        AppContext first;
        first.replace_cell(cell_in(dir));
        first.set_listener_running(true);
        first.set_clipboard_path("/nowhere");
        first.kept_pushes().keep("{}", std::nullopt);
        Timeouts short_ones;
        short_ones.operation_timeout = 1ms;
        first.set_timeouts(short_ones);
        veltrane::ClientConfig config;
        config.network = "first.example:1";
        first.set_client_config(config);
    }

    AppContext next;
    EXPECT_FALSE(next.cell());
    EXPECT_FALSE(next.window());
    EXPECT_FALSE(next.listener_running());
    EXPECT_FALSE(next.clipboard_path());
    EXPECT_EQ(next.kept_pushes().since(0)["entries"].size(), 0u);
    EXPECT_EQ(next.timeouts().operation_timeout, Timeouts{}.operation_timeout);
    EXPECT_EQ(next.client_config().network, veltrane::build_network_host());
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
        context.run_on_loop<void>([]() -> asio::awaitable<void> { co_return; });
        logs.emplace("brisklore");
    }
    EXPECT_TRUE(cell.expired());
    EXPECT_EQ(logs->records(), (std::vector<std::string>{"INFO - Cell resources cleaned up", "INFO - Async event loop stopped"}));
}

}  // namespace
}  // namespace brisklore
