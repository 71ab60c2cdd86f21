#pragma once
// A lock for coroutines of one io_context: waiting for it suspends the coroutine, never the
// thread, and waiters get it in the order they asked.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <deque>

namespace veltrane {

class AsyncMutex {
public:
    class Guard;

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Holds the lock until the guard goes. A cancelled wait throws operation_aborted and
    // leaves the lock to the others.
    boost::asio::awaitable<Guard> lock();

    bool locked() const { return _locked; }

private:
    struct Waiter;
    void _unlock();

    bool _locked = false;
    std::deque<Waiter*> _waiters;
};

class AsyncMutex::Guard {
public:
    Guard(Guard&& other) noexcept : _mutex(other._mutex) { other._mutex = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
        if (_mutex != nullptr) _mutex->_unlock();
    }

private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : _mutex(mutex) {}
    AsyncMutex* _mutex;
};

}  // namespace veltrane
