#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/tor_client_request.h"

namespace quorl::client {

// The ask helpers send one request with a fresh one-shot reply channel and await the reply,
// with no time limit. They throw quorl::Error:
//  - Error::text("Tor client task has shut down") when the request cannot be sent (the task
//    has ended, or never started its tor);
//  - Error::text("Tor client task dropped the request") when the task ended before replying;
//  - the request's own failure, as the task replied it.

inline constexpr const char* kTaskShutDown = "Tor client task has shut down";
inline constexpr const char* kTaskDroppedRequest = "Tor client task dropped the request";

// `progress`, when set, is told a line for each address asked (called on the task's thread).
boost::asio::awaitable<std::vector<std::string>> ask_discover(
    TorClientSender tor, std::optional<std::string> address,
    std::function<void(const std::string& line)> progress = {});

boost::asio::awaitable<std::vector<data::ScrambledMessage>> ask_sync(
    TorClientSender tor, std::optional<std::string> address, std::optional<std::int32_t> since_timestamp,
    std::optional<std::uint32_t> limit);

// The reply also tells which packets no node took (SubmitReply::all_taken).
// `extra_pow_bits` are searched on top of pow_difficulty().
boost::asio::awaitable<SubmitReply> ask_submit(TorClientSender tor, data::Message message,
                                               std::uint8_t extra_pow_bits = 0);

boost::asio::awaitable<std::vector<api::TorPeerInfo>> ask_get_peers(TorClientSender tor,
                                                                    std::string address);

// Sends Shutdown; false when the task is already gone. Does not wait for the task to end.
bool ask_shutdown(const TorClientSender& tor);

}  // namespace quorl::client
