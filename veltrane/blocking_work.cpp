/*
 * Holds the shared pool of two worker threads and a mutex-guarded count of blocking jobs in
 * flight. Began is called before a job is posted and ended once it is done, and waiters wake when
 * the count returns to zero.
 */
#include "veltrane/blocking_work.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace veltrane {
namespace {

struct InFlight {
    std::mutex mutex;
    std::condition_variable settled;
    std::size_t count = 0;
};

InFlight& in_flight() {
    static InFlight state;
    return state;
}

}  // namespace

boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

bool blocking_work_settled_within(std::chrono::milliseconds limit) {
    auto& state = in_flight();
    std::unique_lock lock(state.mutex);
    // The predicate is checked first, so a count already at zero returns true at once.
    return state.settled.wait_for(lock, limit, [&] { return state.count == 0; });
}

namespace detail {

void blocking_work_began() {
    auto& state = in_flight();
    std::lock_guard lock(state.mutex);
    ++state.count;
}

void blocking_work_ended() {
    auto& state = in_flight();
    std::lock_guard lock(state.mutex);
    if (--state.count == 0) state.settled.notify_all();
}

}  // namespace detail

}  // namespace veltrane
