#pragma once
// The wait before a retry: a first delay doubled with every retry, up to a longest one. The
// network client's request retries and the sync's reconnections both wait so.

#include <boost/asio/awaitable.hpp>

namespace veltrane::net {

// Seconds to wait before retry number `retry` (0 for the first): first_delay * 2^retry, at
// most longest_delay.
double back_off_delay(double first_delay, double longest_delay, long long retry);

// Waits that many seconds on the calling coroutine's executor (a negative wait is none).
// Cancellation throws operation_aborted.
boost::asio::awaitable<void> wait_seconds(double seconds);

}  // namespace veltrane::net
