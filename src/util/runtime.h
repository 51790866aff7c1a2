#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "util/await_on.h"
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <type_traits>

namespace quorl::runtime {

namespace asio = boost::asio;

// The process's one I/O context, run by one thread per processor (at least two).
asio::io_context& io();

// The pool for blocking work: file-system checks, proof-of-work search.
asio::thread_pool& blocking_pool();

// Number of I/O threads the runtime starts.
unsigned io_thread_count();

// Runs f on the blocking pool and resumes the caller on its own executor with the result.
// Exceptions thrown by f are rethrown to the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    // A named lambda: g++ 12 destroys by-copy captures of temporaries inside co_await twice.
    auto task = [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return std::invoke(f); };
    co_return co_await await_uncancellable(blocking_pool().get_executor(), std::move(task));
}

}  // namespace quorl::runtime
