/*
 * One steady timer carries the signal: wait arms it for the deadline, and wake cancels it.
 */
#include "veltrane/wake_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltrane {

namespace asio = boost::asio;

WakeSignal::WakeSignal(const asio::any_io_executor& executor) : _timer(executor, Clock::time_point::max()) {}

asio::awaitable<void> WakeSignal::wait(Clock::time_point deadline) {
    _timer.expires_at(deadline);
    // as_tuple hands back expiry, wake or cancellation as a returned code rather than an
    // exception.
    co_await _timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void WakeSignal::wake() { _timer.cancel(); }

}  // namespace veltrane
