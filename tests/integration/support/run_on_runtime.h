#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace quorl::testing {

// Runs `task` on the process's shared runtime (runtime::io(), started with its I/O threads
// on first use) and waits for it; exceptions are rethrown to the test. For code that, like
// the tor process, spawns its own tasks on the runtime.
void run_on_runtime(std::function<boost::asio::awaitable<void>()> task);

}  // namespace quorl::testing
