#pragma once
// The failure ladder of the network operations that report a failure and give a plain result
// instead of throwing: cancellation of the caller goes on unchanged, the library's own error
// and every other error are each reported their own way, and either gives the failed result.

#include "veltrane/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltrane {

namespace detail {
template <class Work>
using work_result_t = typename std::invoke_result_t<Work&>::value_type;
}  // namespace detail

// Awaits work(). A `LibraryError` goes to on_library_error, any other error (a system_error
// other than the caller's own cancellation included) to on_other_error; the result is then
// `failed` (none for work without a result). Each reporter is called inside the catch clause,
// so that `let_through` passes the error on instead. Starting the work inside the ladder
// means that an error while making its arguments is caught as well.
template <class LibraryError, class Work, class OnLibraryError, class OnOtherError, class Failed = std::monostate>
boost::asio::awaitable<detail::work_result_t<Work>> failure_as_result(Work work, OnLibraryError on_library_error,
                                                                      OnOtherError on_other_error, Failed failed = {}) {
    using Result = detail::work_result_t<Work>;
    static_assert(std::is_void_v<Result> == std::is_same_v<Failed, std::monostate>,
                  "a failed result, and none for work without a result");
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    try {
        co_return co_await work();
    } catch (const LibraryError& e) {
        on_library_error(e);
    } catch (const boost::system::system_error& e) {
        if (is_cancellation(e, cancellation)) throw;
        on_other_error(e);
    } catch (const std::exception& e) {
        on_other_error(e);
    }
    if constexpr (std::is_void_v<Result>) {
        co_return;
    } else {
        co_return Result(std::move(failed));
    }
}

// A reporter that lets the error through to the caller unchanged.
inline constexpr auto let_through = [](const std::exception&) { throw; };

}  // namespace veltrane
