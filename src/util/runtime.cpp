#include "util/runtime.h"

#include <algorithm>
#include <thread>

namespace quorl::runtime {

unsigned io_thread_count() { return std::max(2u, std::thread::hardware_concurrency()); }

// Both live as long as the process and are never destroyed: tasks may still hold work on them
// while static objects are torn down at exit, and destroying them then would run those tasks'
// destructors against services that are already gone.
asio::io_context& io() {
    static auto* context = new asio::io_context(static_cast<int>(io_thread_count()));
    return *context;
}

asio::thread_pool& blocking_pool() {
    static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

}  // namespace quorl::runtime
