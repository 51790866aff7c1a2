#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/local/stream_protocol.hpp>
#include <functional>

#include "util/oneshot.h"
#include "util/queue.h"

namespace quorl::tor {

// Sent to the Tor server task; the node start-up holds the sending side.
struct TorServerCommand {
    // Replies with a copy of the onion address (absent only before the service is up).
    struct GetOnionAddress {
        OneShotSender<std::optional<std::string>> reply;
    };
    // Ends the task normally.
    struct Shutdown {};

    std::variant<GetOnionAddress, Shutdown> kind;
};

// Sent by the Tor server task; the node start-up holds the receiving side.
struct TorServerEvent {
    // Once, as soon as the onion service is launched.
    struct OnionAddress {
        std::string address;
    };
    // At most once, when the task ends with an error (sent by the wrapper).
    struct Error {
        std::string text;
    };

    std::variant<OnionAddress, Error> kind;
};

// Serves the streams that tor forwards to the service's port 80, accepted from `acceptor` (a
// unix socket only tor can reach), and returns once the acceptor is closed. The transport
// knows nothing of what the streams carry: the role plugs in its server (the node: the HTTP
// API of api/).
using OnionStreamServer =
    std::function<boost::asio::awaitable<void>(boost::asio::local::stream_protocol::acceptor& acceptor)>;

struct TorServerOptions {
    // The node's own tor directory: tor state, cache, the onion key and the stream socket.
    // Empty means ~/.quorl/node_tor.
    std::string tor_directory;
    // Serves the incoming streams; null: a stream is closed as soon as it is accepted.
    OnionStreamServer serve_streams;
};

// Where the onion key and the HTTP socket live inside the tor directory.
std::string onion_key_path(const std::string& tor_directory);    // onion/quorl-node.key (0600)
std::string http_socket_path(const std::string& tor_directory);  // http.sock (0600, dir 0700)

// The Tor server task: starts the node's tor, launches the onion service "quorl-node" (its
// key kept in onion/quorl-node.key so the address survives restarts) with port 80 forwarded
// to a unix socket only tor can reach, reports the address, serves the streams with
// `options.serve_streams` and answers
// commands until Shutdown or until every command sender is gone. Throws quorl::Error before
// serving starts: tor's own reason, "Failed to build onion service config: {}",
// "Failed to launch onion service: {}" or "Failed to get onion address".
boost::asio::awaitable<void> run_tor_server(QueueReceiver<TorServerCommand> commands,
                                            QueueSender<TorServerEvent> events, TorServerOptions options = {});

// The serving loop of the task: answers GetOnionAddress with `address` until Shutdown ("Tor
// server shutting down") or until every command sender is gone ("Tor server message channel
// closed").
boost::asio::awaitable<void> serve_tor_server_commands(QueueReceiver<TorServerCommand>& commands,
                                                       std::string address);

// The wrapper: runs run_tor_server; on failure logs "Tor server error: {}" and sends
// TorServerEvent::Error. Its event sender is dropped at the end, which closes the channel once
// no other sender is left.
boost::asio::awaitable<void> tor_server_task(QueueReceiver<TorServerCommand> commands,
                                             QueueSender<TorServerEvent> events, TorServerOptions options = {});

// Spawns tor_server_task on `executor`, detached.
void spawn_tor_server(boost::asio::any_io_executor executor, QueueReceiver<TorServerCommand> commands,
                      QueueSender<TorServerEvent> events, TorServerOptions options = {});

}  // namespace quorl::tor
