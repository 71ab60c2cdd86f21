#pragma once
// A wake-up signal between the coroutines of one executor: one coroutine waits, another
// wakes it. A timer that never expires (or expires at a deadline) and whose cancellation is
// the wake-up; the async mutex and the transport's queues are built on it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace veltrane {

class WakeSignal {
public:
    using Clock = std::chrono::steady_clock;

    explicit WakeSignal(const boost::asio::any_io_executor& executor);
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Waits until wake(), the deadline or the caller's cancellation, whichever comes first;
    // never throws. The waiter tells which from the state it waits on (and the clock). One
    // waiter at a time; a wake() with nobody waiting is lost, so a waiter looks at that
    // state before it waits.
    boost::asio::awaitable<void> wait(Clock::time_point deadline = Clock::time_point::max());

    // Ends the current wait, if any.
    void wake();

private:
    boost::asio::steady_timer _timer;
};

}  // namespace veltrane
