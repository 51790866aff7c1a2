#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <memory>

#include "api/routes.h"
#include "api/http_server_limits.h"

namespace quorl::api {

// The per-stream task: serves one request with handle_http_request, logs a failure as
// "Error handling HTTP request: {}" (not a cancellation: the listener closed) and closes the
// stream. Never throws.
boost::asio::awaitable<void> serve_http_stream(boost::asio::local::stream_protocol::socket stream,
                                               std::shared_ptr<const ApiHandlers> handlers, HttpLimits limits);

// Accepts streams on the onion service's local listener and serves each in a task of its own
// on its own strand (not one made from the acceptor's), so streams are served side by side, at
// most `max_streams` at once: a stream beyond that is closed at once and
// logged. Returns when the acceptor is closed, and cancels the streams still being served.
boost::asio::awaitable<void> accept_http_streams(boost::asio::local::stream_protocol::acceptor& acceptor,
                                                 std::shared_ptr<const ApiHandlers> handlers,
                                                 HttpLimits limits = {},
                                                 std::size_t max_streams = kMaxConcurrentStreams);

}  // namespace quorl::api
