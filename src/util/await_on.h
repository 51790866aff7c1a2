#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <concepts>
#include <memory>
#include <type_traits>

#include "util/scope_exit.h"

namespace quorl {

// Runs `task` on `executor` (a strand or a one-thread context: the task's waits and the
// forwarded cancellation must not run at the same time) and resumes the caller with its
// result. A cancellation of the caller reaches the task.
//
// Boost.Asio 1.81's co_spawn forwards a cancellation to another executor through a pointer into
// the caller's slot, which the caller frees as soon as the task ends; a cancellation at that
// moment touched freed memory. Here the task's signal is shared with every forwarded emit.
template <class T>
boost::asio::awaitable<T> await_on(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
    namespace asio = boost::asio;
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot caller = state.slot();
    if (caller.is_connected()) {
        caller.assign([executor, signal](asio::cancellation_type type) {
            asio::post(executor, [signal, type] { signal->emit(type); });
        });
    }
    ScopeExit clear_on_exit([caller]() mutable {
        if (caller.is_connected()) caller.clear();
    });
    co_return co_await asio::co_spawn(executor, std::move(task),
                                      asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

// Runs `task` on `executor` and resumes the caller with its result; the caller's cancellation
// is not passed on. For work that cannot be stopped halfway, such as a database statement or a
// blocking call on a pool: the caller waits for its end.
template <class T>
boost::asio::awaitable<T> await_uncancellable(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
    namespace asio = boost::asio;
    co_return co_await asio::co_spawn(executor, std::move(task),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// The same for functions that make the task; the function stays alive until the task ends, so
// a lambda's captures may be used throughout.
template <class F>
    requires std::invocable<F&>
std::invoke_result_t<F&> await_on(boost::asio::any_io_executor executor, F make_task) {
    auto task = make_task();
    co_return co_await await_on(std::move(executor), std::move(task));
}

template <class F>
    requires std::invocable<F&>
std::invoke_result_t<F&> await_uncancellable(boost::asio::any_io_executor executor, F make_task) {
    auto task = make_task();
    co_return co_await await_uncancellable(std::move(executor), std::move(task));
}

}  // namespace quorl
