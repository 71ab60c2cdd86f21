#include "veltrane/cancellation.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

namespace veltrane {

namespace asio = boost::asio;

bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

asio::awaitable<void> throw_if_cancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace veltrane
