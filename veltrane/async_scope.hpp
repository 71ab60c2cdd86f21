#pragma once
// Scoped use of an object that must be closed: the body runs, the closing step always runs
// after it, and an error of the body then goes on unchanged.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace veltrane::detail {

template <class T, class Close>
boost::asio::awaitable<T> run_then_close(boost::asio::awaitable<T> body, Close close) {
    namespace this_coro = boost::asio::this_coro;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
        } else {
            result.emplace(co_await std::move(body));
        }
    } catch (...) {
        error = std::current_exception();
    }
    // A body ended by cancellation still closes: the cancellation that ended it must not
    // cut the closing step short.
    const bool throws_if_cancelled = co_await this_coro::throw_if_cancelled();
    co_await this_coro::throw_if_cancelled(false);
    co_await close();
    co_await this_coro::throw_if_cancelled(throws_if_cancelled);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace veltrane::detail
