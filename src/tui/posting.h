#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "client/tor_client_request.h"
#include "data/scrambled_message.h"
#include "tui/app.h"
#include "tui/client_hooks.h"

namespace quorl::tui {

// The status text after a post that failed, with the error.
inline constexpr const char* kPostFailedStatus = "Post failed: {}";

// "[true, true, true, true]": the node's answers for packets 0 to 3.
std::string format_message_status(const std::array<bool, data::kPacketsPerMessage>& success);

// Posts `text` as a new public message (a leading "+N" word asks for N more bits of work,
// parse_post_work) through the Tor client task and logs (target
// "quorl::it::client::events") INFO "Message Status: {}" with the nodes' answers. A post that
// does not reach the network (the task is gone, no node known, a packet no node took) or that a
// node refused (a packet answered `success` false; the error is the node's message) is not the
// end of the client: it logs WARN "Failed to post message: {}", sets `status` to "Post failed:
// {}" and returns KeepInput so that the text is kept for a retry. A post whose four packets were
// stored sets `status` back to its resting text (StatusText::ready, "Ready" at first).
// With `own_posts`, the message's identifier is added to it, for the mark on one's own posts.
boost::asio::awaitable<PostOutcome> post_message(client::TorClientSender tor, std::shared_ptr<StatusText> status,
                                                 std::string text, SharedOwnPosts own_posts = nullptr);

}  // namespace quorl::tui
