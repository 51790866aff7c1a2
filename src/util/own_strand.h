#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/await_on.h"

namespace quorl {

// Runs `task` on a strand of its own, made from the caller's executor, and resumes the caller
// with its result. The awaitable operators (`a || b`, `a && b`) start their branches on the
// current executor and cancel the other branch from the thread the first one finishes on; on
// the multi-threaded I/O context that cancellation races with the branch still running, which
// crashes now and then. So every such race runs on a strand, whoever calls it.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> task) {
    namespace asio = boost::asio;
    asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await await_on(strand, std::move(task));
}

}  // namespace quorl
