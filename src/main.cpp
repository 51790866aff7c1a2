// Process entry: runtime, crypto library, command line, then the chosen role as the main task.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/reported_failure.h"
#include "app/roles.h"
#include "util/crypto_init.h"
#include "util/error.h"
#include "util/inert_text.h"
#include "util/log.h"
#include "util/runtime.h"

namespace asio = boost::asio;

namespace {

int report_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const quorl::app::ReportedFailure&) {
        // Already on the terminal.
    } catch (const quorl::Error& e) {
        std::fprintf(stderr, "Error: %s\n", quorl::inert_text(e.diagnostic(), quorl::kMaxErrorLineBytes).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", quorl::inert_text(e.what(), quorl::kMaxErrorLineBytes).c_str());
    }
    std::fflush(stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::thread> workers;
    // Keeps the I/O threads alive between tasks; the process ends through _Exit below.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    try {
        auto& io = quorl::runtime::io();
        (void)quorl::runtime::blocking_pool();
        guard.emplace(io.get_executor());
        for (unsigned i = 0; i < quorl::runtime::io_thread_count(); ++i) {
            workers.emplace_back([&io] { io.run(); });
        }
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        std::abort();
    }

    if (!quorl::init_crypto_provider()) {
        std::fputs("Failed to install the TLS crypto provider\n", stderr);
        std::abort();
    }
    quorl::log::install_from_environment();

    auto parsed = quorl::app::parse_command_line(argc, argv);
    int status = parsed.exit_status;
    if (parsed.command) {
        std::promise<std::exception_ptr> done;
        auto finished = done.get_future();
        asio::co_spawn(quorl::runtime::io(), quorl::app::run_command(std::move(*parsed.command)),
                       [&done](std::exception_ptr failure) { done.set_value(failure); });
        if (auto failure = finished.get()) status = report_failure(failure);
    }

    std::fflush(stdout);
    // The role is over: remaining tasks end with the process, as an interrupted runtime would.
    std::_Exit(status);
}
