#include "integration/support/run_on_runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "util/crypto_init.h"
#include "util/log.h"
#include "util/runtime.h"

namespace quorl::testing {

namespace asio = boost::asio;

void run_on_runtime(std::function<asio::awaitable<void>()> task) {
    static std::once_flag once;
    std::call_once(once, [] {
        quorl::init_crypto_provider();
        quorl::log::install_from_environment();  // QUORL_LOG=debug shows tor's output while debugging
        auto& io = runtime::io();
        static auto guard = asio::make_work_guard(io);
        for (unsigned i = 0; i < runtime::io_thread_count(); ++i) std::thread([&io] { io.run(); }).detach();
    });
    std::promise<std::exception_ptr> done;
    auto finished = done.get_future();
    auto body = [task = std::move(task)]() -> asio::awaitable<void> { co_await task(); };
    asio::co_spawn(runtime::io(), std::move(body), [&done](std::exception_ptr failure) { done.set_value(failure); });
    if (auto failure = finished.get()) std::rethrow_exception(failure);
}

}  // namespace quorl::testing
