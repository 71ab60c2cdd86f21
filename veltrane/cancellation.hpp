#pragma once
// Telling a cancelled coroutine from a failed one: a cancellation goes on unchanged to the
// caller that asked for it, where a failure is reported or retried; and the closing steps
// that a cancellation must not cut short.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace veltrane {

// True when the error is the cancellation of the operation (operation_aborted).
bool is_cancellation(const boost::system::system_error& e);

// True when the error is the cancellation that the coroutine with this cancellation state was
// asked for: an operation_aborted with another cause is a failure like any other.
bool is_cancellation(const boost::system::system_error& e, const boost::asio::cancellation_state& state);

// Throws operation_aborted when the calling coroutine has been cancelled: an operation
// that ends quietly on cancellation (a wait through as_tuple) is then not taken for done.
boost::asio::awaitable<void> throw_if_cancelled();

namespace detail {
inline boost::asio::awaitable<void> nothing() { co_return; }
}  // namespace detail

// After which ends of the body run_then_close runs the closing step.
enum class CloseAfter { any_end, failure };

// Awaits the body, then close() to its end even when a cancellation ended the body or comes
// while closing, then gives the body's result or its error. The closing step still sees the
// cancellation (its waits end early); only the throw when it resumes is held back. The hold
// is set here, in the frame that ran the body: a cancelled coroutine that awaits any other
// awaitable throws before it starts.
template <class T, class Close>
boost::asio::awaitable<T> run_then_close(boost::asio::awaitable<T> body, Close close,
                                         CloseAfter after = CloseAfter::any_end) {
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
    if (error || after == CloseAfter::any_end) {
        const bool throws_if_cancelled = co_await this_coro::throw_if_cancelled();
        co_await this_coro::throw_if_cancelled(false);
        co_await close();
        co_await this_coro::throw_if_cancelled(throws_if_cancelled);
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

// Awaits close() to its end even when the calling coroutine is cancelled meanwhile. The
// caller must not be cancelled yet when it awaits this; closing after a body that a
// cancellation may end is run_then_close.
template <class Close>
boost::asio::awaitable<void> run_despite_cancellation(Close close) {
    return run_then_close(detail::nothing(), std::move(close));
}

}  // namespace veltrane
