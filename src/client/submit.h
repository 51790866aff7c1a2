#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/tor_client.h"
#include "client/node_liveness.h"
#include "client/tor_client_request.h"
#include "data/message.h"
#include "data/proof_of_work.h"

namespace quorl::client {

// Stamps `message` with a proof of work at pow_difficulty() plus `extra_pow_bits` (at most 255; searched on the blocking pool,
// every core, `progress` reporting), splits it and posts each packet, in sequence order, to a
// known node chosen at random among those `liveness` does not have resting. A packet whose
// transfer fails goes to another such node, each node at most once for it, and the failed node
// rests, so later packets and posts skip it; when none takes it, it and the packets after it
// are marked untaken and not sent. Throws "No onion addresses provided" when no known peer has an
// onion address, kNoNodeAnswering when every known node rests, and the split's error.
boost::asio::awaitable<SubmitReply> submit(api::TorClientHandle client, data::Message message,
                                           data::PowProgressCallback progress, NodeLiveness& liveness,
                                           std::uint8_t extra_pow_bits = 0);

}  // namespace quorl::client
