// Closing a cell: its HTTP session ends, the cell stays usable.

#include "veltrane/cell/cell_session.hpp"

#include "veltrane/transport/network_client.hpp"

namespace veltrane {

boost::asio::awaitable<void> Cell::close() {
    co_await _network_client->close();
}

}  // namespace veltrane
