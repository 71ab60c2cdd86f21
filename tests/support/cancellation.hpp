#pragma once
// Cancelling a coroutine of the library from a test, and telling a cancellation from a failure.

#include "tests/support/async_run.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

namespace veltrane::testing {

// Whether the error is the one a cancelled coroutine ends with: asio's operation_aborted.
inline bool is_cancellation(const std::exception_ptr& e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
        return error.code() == boost::asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

// Runs the coroutine, cancels it (terminal) after the delay, and returns the error it ended
// with, or null when it ended normally.
template <class T>
std::exception_ptr cancel_after(boost::asio::io_context& io, boost::asio::awaitable<T> op,
                                std::chrono::milliseconds delay) {
    boost::asio::cancellation_signal signal;
    std::exception_ptr outcome;
    bool done = false;
    boost::asio::co_spawn(io, std::move(op),
                          boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto&&...) {
                              outcome = e;
                              done = true;
                          }));
    boost::asio::steady_timer timer(io, delay);
    timer.async_wait([&](boost::system::error_code) { signal.emit(boost::asio::cancellation_type::terminal); });
    run_all(io);
    if (!done) throw std::logic_error("the cancelled coroutine never ended");
    return outcome;
}

}  // namespace veltrane::testing
