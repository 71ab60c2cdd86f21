#include "veltrane/blocking_work.hpp"

namespace veltrane {

boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

}  // namespace veltrane
