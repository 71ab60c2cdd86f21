#include "veltrane/transport/back_off.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace veltrane::net {

namespace asio = boost::asio;

double back_off_delay(double first_delay, double longest_delay, long long retry) {
    // Past 2^4096 every delay is infinite and the longest one wins anyway.
    const int exponent = static_cast<int>(std::clamp<long long>(retry, -4096, 4096));
    return std::min(std::ldexp(first_delay, exponent), longest_delay);
}

asio::awaitable<void> wait_seconds(double seconds) {
    // Bounded only so that the conversion to the timer's clock cannot overflow.
    const std::chrono::duration<double> wait(std::clamp(seconds, 0.0, 1e9));
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<asio::steady_timer::duration>(wait));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace veltrane::net
