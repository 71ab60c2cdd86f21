#include "veltrane/async_mutex.hpp"

#include "veltrane/wake_signal.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace veltrane {

namespace asio = boost::asio;

// A waiter sleeps until it is handed the lock (or its wait is cancelled).
struct AsyncMutex::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : signal(executor) {}
    WakeSignal signal;
    bool granted = false;
};

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (!_locked) {
        _locked = true;
        co_return Guard(this);
    }
    Waiter waiter(co_await asio::this_coro::executor);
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
                mutex->_unlock();
            }
        }
    } leave{this, &waiter};

    co_await waiter.signal.wait();
    if (!waiter.granted) throw boost::system::system_error(asio::error::operation_aborted);
    leave.taken = true;
    co_return Guard(this);
}

void AsyncMutex::_unlock() {
    if (_waiters.empty()) {
        _locked = false;
        return;
    }
    Waiter* next = _waiters.front();
    _waiters.pop_front();
    next->granted = true;
    next->signal.wake();
}

}  // namespace veltrane
