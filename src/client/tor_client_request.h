#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/bodies.h"
#include "data/message.h"
#include "data/scrambled_message.h"
#include "util/error.h"
#include "util/oneshot.h"
#include "util/queue.h"

namespace quorl::client {

// The failure of a Sync or Submit when every known node failed lately and rests (NodeLiveness).
inline constexpr const char* kNoNodeAnswering = "Every known node failed lately";

// What comes back on a request's one-shot channel: the result, or the failure of that request.
template <class T>
using Reply = std::variant<T, Error>;

template <class T>
using ReplySender = OneShotSender<Reply<T>>;

// Find reachable nodes, from `address` or else from the seed-node list, and make them the
// known peers. Reply: the addresses that answered the ping, in the order they answered.
// Takes at most kDiscoverBudget; `progress`, when set, is told a line for each address asked.
struct Discover {
    std::optional<std::string> address;
    ReplySender<std::vector<std::string>> reply;
    std::function<void(const std::string& line)> progress;
};

// Fetch packets from a node, keep the valid ones and store them in the client database.
// Without `address` the task asks its known peers, the first one first and the next one after
// a failed request, leaving out nodes that failed lately (NodeLiveness); when every known node
// failed lately it fails with kNoNodeAnswering. Without `since_timestamp` it fetches what is new since its last sync with
// that node (a cursor per node, paging through full pages). Reply: the packets accepted and
// stored (already known ones included), oldest first.
struct Sync {
    std::optional<std::string> address;
    std::optional<std::int32_t> since_timestamp;
    std::optional<std::uint32_t> limit;
    ReplySender<std::vector<data::ScrambledMessage>> reply;
};

// The outcome of a post, per packet in sequence order (0..3).
struct SubmitReply {
    // The node's `success` answer; false as well for a packet no node took.
    std::array<bool, data::kPacketsPerMessage> success{};
    // True for a packet no known node took: every node tried failed the transfer (or answered
    // what is not a SubmitResponse), or an earlier packet was not taken and this one was not sent.
    std::array<bool, data::kPacketsPerMessage> untaken{};
    // The last transfer error, when some packet was untaken.
    std::string transfer_error;
    // The node's message for the last packet it refused (`success` false), if any.
    std::string refusal;

    bool all_taken() const {
        for (bool u : untaken)
            if (u) return false;
        return true;
    }
    // Every packet taken and stored: only then can the message be rebuilt.
    bool all_stored() const {
        for (bool s : success)
            if (!s) return false;
        return true;
    }
};

// Stamp `message` with proof of work, split it into four packets and post each to a known node
// chosen at random among those that did not fail lately, trying the others when a transfer fails.
struct Submit {
    data::Message message;
    ReplySender<SubmitReply> reply;
    std::uint8_t extra_pow_bits = 0;  // on top of pow_difficulty(), for a post meant to last
};

// Ask one node for its peer list.
struct GetPeers {
    std::string address;
    ReplySender<std::vector<api::TorPeerInfo>> reply;
};

// End the task; requests still queued are dropped unanswered.
struct Shutdown {};

using TorClientRequest = std::variant<Discover, Sync, Submit, GetPeers, Shutdown>;

// The sending end of the task's request queue: copy it freely; the task ends when the last
// copy is gone. A test can stand in for the task by serving the receiver of its own
// make_queue<TorClientRequest>() with the ask helpers of tor_client_ask.h on the other side.
using TorClientSender = QueueSender<TorClientRequest>;

}  // namespace quorl::client
