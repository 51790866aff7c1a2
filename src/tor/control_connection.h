#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tor/control_reply.h"
#include "util/oneshot.h"
#include "util/queue.h"

namespace quorl::tor {

// A connection to tor's control socket. Commands may be issued from any task; their replies
// come back in order. Asynchronous events (6xx) go to the event handler, called on the
// connection's reader, which must not block.
class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
public:
    using EventHandler = std::function<void(const ControlReply&)>;
    // Called once when the connection ends, with the reason, whoever ended it.
    using ClosedHandler = std::function<void(const std::string&)>;

    // Connects to the unix socket at `path`. Throws Error::system on failure.
    static boost::asio::awaitable<std::shared_ptr<ControlConnection>> connect(std::string path,
                                                                             EventHandler on_event,
                                                                             ClosedHandler on_closed = {});

    // Sends one command line (without CRLF) and returns tor's reply, whatever its status.
    // Throws Error::text when the connection is or becomes closed.
    boost::asio::awaitable<ControlReply> command(std::string line);

    // Closes the socket; pending commands fail. Safe to call more than once.
    void close();

    ControlConnection(boost::asio::local::stream_protocol::socket socket, EventHandler on_event,
                      ClosedHandler on_closed = {});

private:
    boost::asio::awaitable<void> read_loop();
    boost::asio::awaitable<void> write_loop(QueueReceiver<std::string> lines);
    void fail(const std::string& reason);

    boost::asio::any_io_executor strand_;  // the socket's strand: every socket operation runs on it
    boost::asio::local::stream_protocol::socket socket_;
    EventHandler on_event_;
    ClosedHandler on_closed_;

    std::mutex mutex_;  // guards the three members below; never held across I/O
    std::deque<OneShotSender<ControlReply>> pending_;
    QueueSender<std::string> outgoing_;
    std::string closed_reason_;
};

}  // namespace quorl::tor
