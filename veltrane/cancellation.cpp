/*
 * Tells cancellation errors apart, and turns a pending cancellation of the calling coroutine into
 * a thrown operation_aborted.
 */
#include "veltrane/cancellation.hpp"

#include <boost/asio/error.hpp>

namespace veltrane {

namespace asio = boost::asio;

bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

bool is_cancellation(const boost::system::system_error& e, const asio::cancellation_state& state) {
    // Both must hold: the error carries operation_aborted, and the given state has recorded a
    // cancellation.
    return is_cancellation(e) && state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> throw_if_cancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace veltrane
