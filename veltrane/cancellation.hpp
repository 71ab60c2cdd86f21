#pragma once
// Telling a cancelled coroutine from a failed one: a cancellation goes on unchanged to the
// caller that asked for it, where a failure is reported or retried.

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace veltrane {

// True when the error is the cancellation of the operation (operation_aborted).
bool is_cancellation(const boost::system::system_error& e);

// Throws operation_aborted when the calling coroutine has been cancelled: an operation
// that ends quietly on cancellation (a wait through as_tuple) is then not taken for done.
boost::asio::awaitable<void> throw_if_cancelled();

}  // namespace veltrane
