#pragma once
// Blocking work, such as file access, done on a worker thread on behalf of a coroutine of
// the loop. The coroutine resumes on its own executor with the work's result or error, and
// the loop runs on meanwhile.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace veltrane {

// The process's worker threads for blocking work.
boost::asio::thread_pool& blocking_pool();

// The work must not refer to anything the caller may lose before it resumes. Inside a
// coroutine, name the work before awaiting: g++ 12 destroys a lambda temporary with
// captures twice when it is part of a co_await expression.
template <class Work>
auto run_blocking(Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    return boost::asio::co_spawn(
        blocking_pool(), [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
        boost::asio::use_awaitable);
}

}  // namespace veltrane
