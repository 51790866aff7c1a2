#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <tuple>

#include "util/own_strand.h"

namespace quorl {

namespace detail {

template <class Start>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> io_race(
    std::chrono::steady_clock::time_point deadline, Start start) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto result = co_await (start(asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 1) co_return std::tuple{boost::system::error_code(asio::error::timed_out), std::size_t{0}};
    co_return std::get<0>(result);
}

template <class Start>
boost::asio::awaitable<boost::system::error_code> op_race(std::chrono::steady_clock::time_point deadline,
                                                          Start start) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto result = co_await (start(asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 1) co_return boost::system::error_code(asio::error::timed_out);
    co_return std::get<0>(std::get<0>(result));
}

}  // namespace detail

// Runs one asynchronous operation that completes with (error_code, size_t), such as a read or
// a write, and cancels it at `deadline`; a timeout completes with asio::error::timed_out.
// `start` takes the completion token. Errors and timeouts both win the race (as_tuple). The
// race runs on a strand of its own, so any caller's executor will do.
template <class Start>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> io_before(
    std::chrono::steady_clock::time_point deadline, Start start) {
    // A named task: g++ 12 mishandles temporaries inside co_await.
    auto race = detail::io_race(deadline, std::move(start));
    co_return co_await on_own_strand(std::move(race));
}

// The same for an operation that completes with an error_code alone, such as a connect.
template <class Start>
boost::asio::awaitable<boost::system::error_code> op_before(std::chrono::steady_clock::time_point deadline,
                                                            Start start) {
    auto race = detail::op_race(deadline, std::move(start));
    co_return co_await on_own_strand(std::move(race));
}

}  // namespace quorl
