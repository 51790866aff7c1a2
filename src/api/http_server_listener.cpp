#include "api/http_server_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "api/http_server.h"
#include "util/log.h"
#include "util/scope_exit.h"
#include "util/task_set.h"

namespace quorl::api {

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

spdlog::logger& listener_log() { return log::target(log::kTorServer); }

// Pause after an accept failure such as EMFILE, so the loop does not spin.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// Releases a stream slot when the per-stream task ends, however it ends.
class StreamSlot {
public:
    explicit StreamSlot(std::shared_ptr<std::atomic<std::size_t>> active) : active_(std::move(active)) {}
    StreamSlot(StreamSlot&& other) noexcept : active_(std::move(other.active_)) {}
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;
    StreamSlot& operator=(StreamSlot&&) = delete;
    ~StreamSlot() {
        if (active_) active_->fetch_sub(1);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> active_;
};

asio::awaitable<void> serve_in_slot(Socket stream, std::shared_ptr<const ApiHandlers> handlers, HttpLimits limits,
                                    StreamSlot slot) {
    StreamSlot held = std::move(slot);
    co_await serve_http_stream(std::move(stream), std::move(handlers), limits);
}

// The executor beneath the acceptor's strand, if it has one: a strand made from the acceptor's
// own would run every stream inside it, one at a time, so that one large answer held up all.
asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
    if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

}  // namespace

asio::awaitable<void> serve_http_stream(Socket stream, std::shared_ptr<const ApiHandlers> handlers,
                                        HttpLimits limits) {
    std::optional<std::string> failure;
    try {
        co_await handle_http_request(stream, *handlers, limits);
    } catch (const boost::system::system_error& error) {
        // Cancelled because the listener closed: the server is going away, nothing failed.
        if (error.code() != asio::error::operation_aborted) failure = error.what();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) listener_log().error("Error handling HTTP request: {}", *failure);
    boost::system::error_code ignored;
    stream.close(ignored);
}

asio::awaitable<void> accept_http_streams(asio::local::stream_protocol::acceptor& acceptor,
                                          std::shared_ptr<const ApiHandlers> handlers, HttpLimits limits,
                                          std::size_t max_streams) {
    auto active = std::make_shared<std::atomic<std::size_t>>(0);
    const asio::any_io_executor base = unstranded(acceptor.get_executor());
    // Streams still being served when the listener closes are cancelled with it.
    auto streams = TaskSet::make();
    ScopeExit cancel_on_exit([streams] { streams->cancel_all(); });
    for (;;) {
        // Each stream on a strand of its own, so that streams run side by side.
        auto strand = asio::make_strand(base);
        auto [ec, stream] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            listener_log().error("Failed to accept stream: {}", ec.message());
            asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryDelay);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (active->load() >= max_streams) {
            listener_log().warn("Stream limit of {} reached, closing new stream", max_streams);
            boost::system::error_code ignored;
            stream.close(ignored);
            continue;
        }
        active->fetch_add(1);
        auto task = serve_in_slot(std::move(stream), handlers, limits, StreamSlot(active));
        streams->spawn(strand, std::move(task));
    }
}

}  // namespace quorl::api
