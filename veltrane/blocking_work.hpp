#pragma once
// Blocking work, such as file access, done on a worker thread on behalf of a coroutine of
// the loop. The coroutine resumes on its own executor with the work's result or error, and
// the loop runs on meanwhile.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltrane {

// The process's worker threads for blocking work.
boost::asio::thread_pool& blocking_pool();

// Waits, at most `limit`, until no blocking work is running or handing its result back to a
// loop; true when none is. A loop that is about to be destroyed waits for this first: a result
// handed to a loop that no longer exists would be a use after free.
bool blocking_work_settled_within(std::chrono::milliseconds limit);

namespace detail {

void blocking_work_began();
void blocking_work_ended();

template <class Result>
using BlockingOutcome = std::optional<std::conditional_t<std::is_void_v<Result>, std::monostate, Result>>;

struct StartBlockingWork {
    template <class Handler, class Work>
    void operator()(Handler handler, Work work) const {
        using Result = std::invoke_result_t<Work&>;
        auto executor = boost::asio::get_associated_executor(handler);
        blocking_work_began();
        try {
            boost::asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work),
                                                executor = std::move(executor)]() mutable {
                std::exception_ptr error;
                BlockingOutcome<Result> outcome;
                try {
                    if constexpr (std::is_void_v<Result>) {
                        work();
                        outcome.emplace();
                    } else {
                        outcome.emplace(work());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                // The loop counts this work as settled only once its result waits in the loop's
                // queue, where the loop's destruction drops it safely.
                try {
                    boost::asio::post(executor, [handler = std::move(handler), error, outcome = std::move(outcome)]() mutable {
                        std::move(handler)(error, std::move(outcome));
                    });
                } catch (...) {
                }
                blocking_work_ended();
            });
        } catch (...) {
            blocking_work_ended();
            throw;
        }
    }
};

}  // namespace detail

// The work must not refer to anything the caller may lose before it resumes. Inside a
// coroutine, name the work before awaiting: g++ 12 destroys a lambda temporary with
// captures twice when it is part of a co_await expression.
template <class Work>
auto run_blocking(Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    auto outcome = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                        void(std::exception_ptr, detail::BlockingOutcome<Result>)>(
        detail::StartBlockingWork{}, boost::asio::use_awaitable, std::move(work));
    if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome);
}

}  // namespace veltrane
