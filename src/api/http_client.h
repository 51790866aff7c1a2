#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "api/tor_client.h"

namespace quorl::api {

// Every request over Tor ends within this time, connect included: a connect to an onion that
// vanished moments ago would otherwise hang until tor's SocksTimeout (120 s).
inline constexpr std::chrono::seconds kTorRequestTimeout{60};
// Of that, the stream must be open within TorClient::connect_timeout (kTorConnectTimeout).
// Largest response accepted; a sync answer of the largest page (1000 packets) is at most about
// 2.5 MB. A node that sends more is cut off there, so its answers cannot grow the client.
inline constexpr std::size_t kMaxTorResponseBytes = 4 * 1024 * 1024;

// GET `path` from port 80 of the onion `host`; returns the response body (extract_body).
// Errors: "Failed to connect to {}: {}", "Unexpected Tor error reading response: {}", write
// errors and the UTF-8 decoder's error. The HTTP status is not looked at.
// A `deadline`, when given, ends the request earlier than its own limits would.
boost::asio::awaitable<std::string> http_get(TorClientHandle client, std::string host, std::string path,
                                             std::optional<std::chrono::steady_clock::time_point> deadline = {});

// POST the JSON `body` to `path`; the same as http_get otherwise, without its log lines.
boost::asio::awaitable<std::string> http_post_json(TorClientHandle client, std::string host, std::string path,
                                                   std::string body,
                                                   std::optional<std::chrono::steady_clock::time_point> deadline = {});

// The text after the first line that is blank once trimmed, lines joined with "\n"; empty
// when there is no such line.
std::string extract_body(std::string_view response);

}  // namespace quorl::api
