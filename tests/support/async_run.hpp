#pragma once
// Drives coroutines of the library on a test's io_context from the test's thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <utility>

namespace veltrane::testing {

// Starts the coroutine; it runs when the io_context next runs.
template <class T>
std::future<T> start_on(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
}

// Runs the io_context until it has no more work.
inline void run_all(boost::asio::io_context& io) {
    io.restart();
    io.run();
}

// Runs the coroutine to its end and returns its result or throws its error.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
    auto future = start_on(io, std::move(op));
    run_all(io);
    return future.get();
}

}  // namespace veltrane::testing
