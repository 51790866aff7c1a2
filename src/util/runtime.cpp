#include "util/runtime.h"

#include <algorithm>
#include <thread>

namespace quorl::runtime {

unsigned io_thread_count() { return std::max(2u, std::thread::hardware_concurrency()); }

asio::io_context& io() {
    static asio::io_context context(static_cast<int>(io_thread_count()));
    return context;
}

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace quorl::runtime
