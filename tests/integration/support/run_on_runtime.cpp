#include "integration/support/run_on_runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "util/crypto_init.h"
#include "util/log.h"
#include "util/runtime.h"

namespace quorl::testing {

namespace asio = boost::asio;

namespace {

// The runtime's I/O threads for the rest of the test program. They are stopped and joined at
// exit, before static objects they may still use (the crypto provider's included: it is set up
// first, so its exit handler runs after this) are torn down; the tasks still pending never run.
class RuntimeThreads {
public:
    RuntimeThreads() : guard_(asio::make_work_guard(runtime::io())) {
        for (unsigned i = 0; i < runtime::io_thread_count(); ++i) threads_.emplace_back([] { runtime::io().run(); });
    }
    ~RuntimeThreads() {
        runtime::io().stop();
        for (auto& thread : threads_) thread.join();
    }

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace

void run_on_runtime(std::function<asio::awaitable<void>()> task) {
    static std::once_flag once;
    std::call_once(once, [] {
        quorl::init_crypto_provider();
        quorl::log::install_from_environment();  // QUORL_LOG=debug shows tor's output while debugging
        static RuntimeThreads threads;
    });
    std::promise<std::exception_ptr> done;
    auto finished = done.get_future();
    auto body = [task = std::move(task)]() -> asio::awaitable<void> { co_await task(); };
    asio::co_spawn(runtime::io(), std::move(body), [&done](std::exception_ptr failure) { done.set_value(failure); });
    if (auto failure = finished.get()) std::rethrow_exception(failure);
}

}  // namespace quorl::testing
