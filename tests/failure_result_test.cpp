// The failure ladder of the network operations: which error goes to which report, what the
// operation then gives, and the caller's cancellation passing through untouched.

#include "veltrane/failure_result.hpp"

#include "tests/support/async_run.hpp"
#include "tests/support/cancellation.hpp"
#include "veltrane/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltrane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_on;

// Work that throws what `fail` throws, or gives "listed" when it throws nothing. `fail` is taken
// by value: the coroutine runs after the call that made it has ended.
asio::awaitable<std::string> work(std::function<void()> fail) {
    if (fail) fail();
    co_return "listed";
}

// Waits an hour on a timer: only a cancellation ends it.
asio::awaitable<std::string> hung_work() {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return "listed";
}

struct Ladder {
    std::vector<std::string> reports;

    // The ladder as the operations use it: the library's NetworkError and everything else
    // each reported with a text of their own, and the empty result.
    asio::awaitable<std::string> run(std::function<asio::awaitable<std::string>()> w) {
        co_return co_await failure_as_result<NetworkError>(
            std::move(w), [this](const NetworkError& e) { reports.push_back(std::string("library: ") + e.what()); },
            [this](const std::exception& e) { reports.push_back(std::string("other: ") + e.what()); }, std::string());
    }
};

TEST(FailureAsResultTest, EachErrorGoesToItsReportAndGivesTheFailedResult) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string result;
        std::vector<std::string> reports;
    };
    const auto system_error = [](asio::error::basic_errors code) {
        return [code] { throw boost::system::system_error(code); };
    };
    const auto text_of = [](asio::error::basic_errors code) {
        return std::string(boost::system::system_error(code).what());
    };
    const Case cases[] = {
        {"no error", nullptr, "listed", {}},
        {"the library's error", [] { throw NetworkError("HTTP 503 error", NetworkFailure::http_status); }, "",
         {"library: HTTP 503 error"}},
        {"another library error", [] { throw CellNotFoundError("Cell not found: x"); }, "",
         {"other: Cell not found: x"}},
        {"a plain exception", [] { throw std::runtime_error("the reply is not a JSON object"); }, "",
         {"other: the reply is not a JSON object"}},
        {"a system error", system_error(asio::error::connection_refused), "",
         {"other: " + text_of(asio::error::connection_refused)}},
        // Aborted while nobody cancelled the caller: a failure like any other.
        {"an abort that is no cancellation", system_error(asio::error::operation_aborted), "",
         {"other: " + text_of(asio::error::operation_aborted)}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        asio::io_context io;
        Ladder ladder;
        EXPECT_EQ(run_on(io, ladder.run([&k] { return work(k.fail); })), k.result);
        EXPECT_EQ(ladder.reports, k.reports);
    }
}

TEST(FailureAsResultTest, TheCallersCancellationPassesThroughUnreported) {
    asio::io_context io;
    Ladder ladder;
    EXPECT_TRUE(testing::is_cancellation(testing::cancel_after(io, ladder.run(hung_work), 50ms)));
    EXPECT_TRUE(ladder.reports.empty());
}

TEST(FailureAsResultTest, LetThroughPassesTheOtherErrorsOnUnchanged) {
    asio::io_context io;
    std::vector<std::string> reports;
    const auto fail = [] { throw std::runtime_error("the reply's Cells is not a list"); };
    const auto run = [&]() -> asio::awaitable<std::string> {
        co_return co_await failure_as_result<NetworkError>(
            [&] { return work(fail); }, [&](const NetworkError& e) { reports.push_back(e.what()); }, let_through,
            std::string());
    };
    try {
        run_on(io, run());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "the reply's Cells is not a list");
    }
    EXPECT_TRUE(reports.empty());
}

TEST(FailureAsResultTest, WorkWithoutAResultIsReportedTheSameWay) {
    asio::io_context io;
    std::vector<std::string> reports;
    const auto report = [&](const std::exception& e) { reports.push_back(e.what()); };
    const auto run = [&]() -> asio::awaitable<void> {
        co_await failure_as_result<NetworkError>(
            []() -> asio::awaitable<void> {
                throw NetworkError("Client error: refused", NetworkFailure::connection);
                co_return;
            },
            report, report);
    };
    run_on(io, run());
    EXPECT_EQ(reports, std::vector<std::string>{"Client error: refused"});
}

}  // namespace
}  // namespace veltrane
