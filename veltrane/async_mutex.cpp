#include "veltrane/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace veltrane {

namespace asio = boost::asio;

// A waiter sleeps on a timer that never expires; handing it the lock cancels the timer.
struct AsyncMutex::Waiter {
    asio::steady_timer timer;
    bool granted = false;
};

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (!_locked) {
        _locked = true;
        co_return Guard(this);
    }
    Waiter waiter{asio::steady_timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max())};
    _waiters.push_back(&waiter);

    // Leaves the queue on every way out; a lock handed to a coroutine that never resumes
    // (its io_context went away) is passed on rather than lost.
    struct Leave {
        AsyncMutex* mutex;
        Waiter* waiter;
        bool taken = false;
        ~Leave() {
            if (!waiter->granted) {
                std::erase(mutex->_waiters, waiter);
            } else if (!taken) {
                mutex->unlock();
            }
        }
    } leave{this, &waiter};

    co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!waiter.granted) throw boost::system::system_error(asio::error::operation_aborted);
    leave.taken = true;
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    if (_waiters.empty()) {
        _locked = false;
        return;
    }
    Waiter* next = _waiters.front();
    _waiters.pop_front();
    next->granted = true;
    next->timer.cancel();
}

}  // namespace veltrane
