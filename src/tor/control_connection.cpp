/*
 * Sends commands to tor over a local stream socket and gives each caller its reply. Two coroutines
 * on one strand do the I/O: a writer drains a queue of lines, and a reader parses replies, passing
 * events to the handler and other replies to the oldest waiting command. Callers may be on other
 * threads, so the list of waiters, the queue's sender and the close reason are used under the
 * mutex once the loops run. Errors in either loop and a deliberate close take the same shutdown
 * path, which wakes every waiter.
 */
#include "tor/control_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "util/error.h"
#include "util/runtime.h"

namespace quorl::tor {

namespace asio = boost::asio;
using asio::local::stream_protocol;

ControlConnection::ControlConnection(stream_protocol::socket socket, EventHandler on_event,
                                     ClosedHandler on_closed)
    : strand_(socket.get_executor()),
      socket_(std::move(socket)),
      on_event_(std::move(on_event)),
      on_closed_(std::move(on_closed)) {}

asio::awaitable<std::shared_ptr<ControlConnection>> ControlConnection::connect(std::string path,
                                                                              EventHandler on_event,
                                                                              ClosedHandler on_closed) {
    auto strand = asio::make_strand(runtime::io().get_executor());
    stream_protocol::socket socket(strand);
    auto [ec] = co_await socket.async_connect(stream_protocol::endpoint(path),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) throw Error::system(fmt::format("cannot connect to tor control socket {}: {}", path, ec.message()));
    auto connection =
        std::make_shared<ControlConnection>(std::move(socket), std::move(on_event), std::move(on_closed));
    auto [sender, receiver] = make_queue<std::string>(strand);
    connection->outgoing_ = std::move(sender);
    // The lambda is handed over uncalled so that co_spawn keeps it, and the shared_ptr it
    // captures, alive while the loop runs.
    auto reader = [connection]() -> asio::awaitable<void> { co_await connection->read_loop(); };
    asio::co_spawn(strand, std::move(reader), asio::detached);
    auto writer = [connection, lines = std::move(receiver)]() mutable -> asio::awaitable<void> {
        co_await connection->write_loop(std::move(lines));
    };
    asio::co_spawn(strand, std::move(writer), asio::detached);
    co_return connection;
}

// Replies are matched to commands purely by position. Registering the waiter and queueing the line
// under one lock keeps both orders equal; otherwise two concurrent commands could receive each
// other's replies.
asio::awaitable<ControlReply> ControlConnection::command(std::string line) {
    auto [sender, receiver] = make_oneshot<ControlReply>(strand_);
    {
        std::lock_guard lock(mutex_);
        if (!closed_reason_.empty()) {
            throw Error::text(fmt::format("tor control connection closed: {}", closed_reason_));
        }
        pending_.push_back(std::move(sender));
        line += "\r\n";
        outgoing_.send(std::move(line));
    }
    auto reply = co_await receiver.receive();
    // No value means fail() dropped the sender; it sets the reason first, so the reason can be
    // read here.
    if (!reply) {
        std::string reason;
        {
            std::lock_guard lock(mutex_);
            reason = closed_reason_;
        }
        throw Error::text(fmt::format("tor control connection closed: {}", reason));
    }
    co_return std::move(*reply);
}

void ControlConnection::close() {
    fail("closed by quorl");
}

// May run more than once, for instance when close() makes the pending read fail: only the first
// call sets the reason and notifies. The handler runs on the calling thread with the mutex
// released, so it may call back into the connection. An empty reason would read as still open.
void ControlConnection::fail(const std::string& reason) {
    std::deque<OneShotSender<ControlReply>> dropped;
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_reason_.empty()) {
            closed_reason_ = reason;
            first = true;
        }
        dropped.swap(pending_);
        // An idle writer waits on the queue, not the socket, so it ends by losing the sender.
        outgoing_ = QueueSender<std::string>();
    }
    if (first && on_closed_) on_closed_(reason);
    // The socket belongs to the strand; closing it there ends the reader and the writer.
    asio::dispatch(strand_, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->socket_.close(ignored);
    });
}

asio::awaitable<void> ControlConnection::read_loop() {
    // Kept across reads because a reply may span several: one of 5000 bytes needs at least two.
    ControlReplyReader reader;
    std::array<char, 4096> buffer;
    for (;;) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            fail(ec == asio::error::eof ? std::string("tor closed the control connection") : ec.message());
            co_return;
        }
        auto replies = reader.feed(std::string_view(buffer.data(), n));
        if (!replies) {
            fail(replies.error());
            co_return;
        }
        for (auto& reply : *replies) {
            // Events answer no command; letting one take a waiter would shift every later reply by
            // one.
            if (reply.is_event()) {
                if (on_event_) on_event_(reply);
                continue;
            }
            std::optional<OneShotSender<ControlReply>> waiter;
            {
                std::lock_guard lock(mutex_);
                if (!pending_.empty()) {
                    waiter.emplace(std::move(pending_.front()));
                    pending_.pop_front();
                }
            }
            if (!waiter) {
                fail(fmt::format("unexpected reply from tor: {:.80}", reply.describe()));
                co_return;
            }
            waiter->send(std::move(reply));
        }
    }
}

asio::awaitable<void> ControlConnection::write_loop(QueueReceiver<std::string> lines) {
    for (;;) {
        // The line must outlive the write, since asio::buffer only refers to its bytes.
        auto line = co_await lines.receive();
        if (!line) co_return;
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(*line), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
            fail(ec.message());
            co_return;
        }
    }
}

}  // namespace quorl::tor
