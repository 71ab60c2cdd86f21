// The bridge dispatcher with the real window (under Xvfb): operations as coroutines on the
// context's loop answering the page with the envelope (a value, a thrown failure, the deadline
// passed), an answer whose page went away reaching no later page, many calls in flight at
// once on the one loop thread, and calls after the close; without a window, the bound on calls
// at once and unknown names.

#include "app/bridge/dispatcher.hpp"

#include "app/runtime/app_context.hpp"
#include "tests/support/bridge_calls.hpp"
#include "tests/support/page_reports.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace brisklore::testing {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> sleep_on_loop(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
}

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() {
        Timeouts timings = context.timeouts();
        timings.operation_timeout = 60s;
        timings.cleanup_timeout = 5s;
        context.set_timeouts(timings);
    }
    ~DispatcherTest() override {
        release_all();
        if (dispatcher) {
            dispatcher->close();
            dispatcher->wait_for_calls(30s);
        }
        context.stop_loop();
    }

    // The operations of these tests. "held" answers its argument once the test releases it;
    // "gather" once `gathering` calls have started, all of them on the loop thread at once.
    BridgeOperations operations() {
        BridgeOperations ops;
        ops.add("answer", [](const Json& args) -> asio::awaitable<Json> { co_return args.at(0); });
        ops.add("fail", [](const Json&) -> asio::awaitable<Json> {
            co_await sleep_on_loop(1ms);
            throw OperationFailed(answer_kind::failed, "the network said no", Json{{"status", "failed"}});
        });
        ops.add(
            "slow",
            [this](const Json&) -> asio::awaitable<Json> {
                co_await sleep_on_loop(500ms);
                ++slow_ended;
                co_return "too late";
            },
            50ms);
        ops.add("held", [this](const Json& args) -> asio::awaitable<Json> {
            const std::string name = args.at(0).get<std::string>();
            ++started;
            while (!released(name)) co_await sleep_on_loop(2ms);
            ++ended;
            co_return name;
        });
        ops.add("gather", [this](const Json& args) -> asio::awaitable<Json> {
            if (!context.loop().runs_this_thread()) co_return "not on the loop";
            ++started;
            while (started < gathering) co_await sleep_on_loop(2ms);
            co_return args.at(0);
        });
        return ops;
    }

    void release(const std::string& name) {
        std::lock_guard lock(_mutex);
        _released.insert(name);
    }
    void release_all() {
        std::lock_guard lock(_mutex);
        _all_released = true;
    }
    bool released(const std::string& name) {
        std::lock_guard lock(_mutex);
        return _all_released || _released.contains(name);
    }

    // Runs a real window with the dispatcher's operations and "report" on this thread while
    // `drive` works it from another.
    void run_window(const std::string& page, const std::function<void(Window&)>& drive) {
        dispatcher = std::make_unique<BridgeDispatcher>(context, operations());
        WindowOptions o;
        o.title = "dispatcher test";
        o.html = page;
        o.width = 400;
        o.height = 300;
        dispatcher->serve(o, {{"report", reports.operation()}});
        auto window = make_webview_window(std::move(o));
        run_window_with(*window, drive);
    }

    AppContext context;
    std::unique_ptr<BridgeDispatcher> dispatcher;
    PageReports reports;
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    std::atomic<int> slow_ended{0};
    int gathering = 0;

private:
    std::mutex _mutex;
    std::set<std::string> _released;
    bool _all_released = false;
};

class DispatcherWindowTest : public DispatcherTest {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "no display: scripts/test.sh starts Xvfb";
    }
};

TEST_F(DispatcherWindowTest, AnswersAValueAFailureAndTheDeadline) {
    const std::string page = R"HTML(<!doctype html><html><head><script>
(async () => {
  const [answer, fail, slow] = await Promise.all([bridge.answer({ text: 'h\u00e9' }), bridge.fail(), bridge.slow()]);
  bridge.report('answers', { answer, fail, slow });
})();
</script></head><body>answers</body></html>)HTML";
    run_window(page, [&](Window&) {
        const Json answers = reports.wait("answers").at(0);
        EXPECT_EQ(answers.at("answer"), ok_answer(Json{{"text", "h\xc3\xa9"}}));
        EXPECT_EQ(answers.at("fail"), failure_answer(answer_kind::failed, "the network said no", Json{{"status", "failed"}}));
        EXPECT_EQ(answers.at("slow"), failure_answer(answer_kind::timeout, "Operation timed out"));
        // The operation past its deadline ran on to its end, and its answer went nowhere.
        EXPECT_TRUE(eventually([&] { return slow_ended == 1; }));
        EXPECT_TRUE(dispatcher->wait_for_calls(5s));
    });
}

TEST_F(DispatcherWindowTest, AnAnswerWhosePageWentAwayReachesNoLaterPage) {
    run_window("<!doctype html><html><head><script>bridge.held('old');</script></head></html>", [&](Window& window) {
        ASSERT_TRUE(eventually([&] { return started == 1; }));
        // The new page's first call has the same number in its page as the old page's had.
        window.load_html(R"HTML(<!doctype html><html><head><script>
  bridge.held('new').then((a) => bridge.report('new', a));
</script></head></html>)HTML");
        ASSERT_TRUE(eventually([&] { return started == 2; }));
        release("old");
        ASSERT_TRUE(eventually([&] { return ended == 1; }));
        std::this_thread::sleep_for(100ms);  // time for a stray answer to arrive; none may
        EXPECT_TRUE(reports.values("new").empty());
        release("new");
        EXPECT_EQ(reports.wait("new"), std::vector<Json>{ok_answer("new")});
    });
}

TEST_F(DispatcherWindowTest, ManyCallsAreInFlightAtOnceOnTheLoop) {
    gathering = 100;
    const std::string page = R"HTML(<!doctype html><html><head><script>
  const calls = [];
  for (let i = 0; i < 100; ++i) calls.push(bridge.gather(i));
  Promise.all(calls).then((answers) => bridge.report('answers', answers));
</script></head><body>many</body></html>)HTML";
    run_window(page, [&](Window&) {
        Json expected = Json::array();
        for (int i = 0; i < 100; ++i) expected.push_back(ok_answer(i));
        EXPECT_EQ(reports.wait("answers").at(0), expected);
    });
}

// The clean-up: a call under way keeps the wait for calls, for no longer than it says; after
// the close, the page's calls are answered "closed" without running.
TEST_F(DispatcherWindowTest, AfterTheCloseCallsAreAnsweredClosedAndTheWaitEndsWithTheLastCall) {
    const std::string page = R"HTML(<!doctype html><html><head><script>
  bridge.held('under way').then((a) => bridge.report('under way', a));
  function later() { bridge.held('after').then((a) => bridge.report('after', a)); }
</script></head><body>closing</body></html>)HTML";
    run_window(page, [&](Window& window) {
        ASSERT_TRUE(eventually([&] { return started == 1; }));
        dispatcher->close();
        EXPECT_FALSE(dispatcher->wait_for_calls(100ms));
        window.evaluate_script("later()");
        EXPECT_EQ(reports.wait("after"), std::vector<Json>{failure_answer(answer_kind::closed, WindowClosed().what())});
        EXPECT_EQ(started, 1);
        release("under way");
        EXPECT_TRUE(dispatcher->wait_for_calls(30s));
        EXPECT_EQ(reports.wait("under way"), std::vector<Json>{ok_answer("under way")});
    });
}

// Without a window: the calls beyond the bound are answered "busy" at once, and an unknown
// name "refused"; neither runs anything.
TEST_F(DispatcherTest, CallsBeyondTheBoundAreBusyAndUnknownNamesRefused) {
    dispatcher = std::make_unique<BridgeDispatcher>(context, operations());
    std::mutex mutex;
    std::vector<Json> answers;
    const auto reply = [&] {
        return BridgeReply([&](std::string text) {
            std::lock_guard lock(mutex);
            answers.push_back(veltrane::parse_json(text));
        });
    };
    for (std::size_t i = 0; i < BridgeDispatcher::most_calls; ++i) {
        dispatcher->dispatch(BridgeRequest{"held", Json::array({"bound"}), BridgeReply()});
    }
    dispatcher->dispatch(BridgeRequest{"held", Json::array({"beyond"}), reply()});
    dispatcher->dispatch(BridgeRequest{"no_such_operation", Json::array(), reply()});
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(answers, (std::vector<Json>{failure_answer(answer_kind::busy, "too many bridge calls at once"),
                                              failure_answer(answer_kind::refused, "unknown operation: no_such_operation")}));
    }
    release("bound");
    EXPECT_TRUE(dispatcher->wait_for_calls(30s));
    EXPECT_EQ(ended, static_cast<int>(BridgeDispatcher::most_calls));
    EXPECT_EQ(answer_value(call_bridge(*dispatcher, "answer", Json::array({1}))), 1);
}

}  // namespace
}  // namespace brisklore::testing
