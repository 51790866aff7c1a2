/*
 * Turns one message into packets and reports the fate of each in a SubmitReply. The proof of work
 * is found first, then each packet is offered to awake nodes until one answers. Outcomes go to the
 * caller's NodeLiveness as they happen, so a failure on one packet already narrows the candidates
 * for the next.
 */
#include "client/submit.h"

#include <algorithm>
#include <exception>

#include "api/bodies.h"
#include "api/http_client.h"
#include "client/known_peers.h"
#include "client/random_index.h"
#include "util/error.h"
#include "util/log.h"

namespace quorl::client {

namespace asio = boost::asio;

namespace {

// An answer that does not parse throws, and submit handles that like a failed transfer: the node
// rests and another one is tried.
asio::awaitable<api::SubmitResponse> post_packet(api::TorClientHandle client, std::string node, std::string body) {
    std::string answer = co_await api::http_post_json(std::move(client), std::move(node), "/submit", std::move(body));
    auto response = api::submit_response_from_json(answer);
    if (!response) throw Error::system(response.error());
    co_return std::move(*response);
}

}  // namespace

// liveness is held by reference across every suspension, so it must outlive the coroutine.
asio::awaitable<SubmitReply> submit(api::TorClientHandle client, data::Message message,
                                    data::PowProgressCallback progress, NodeLiveness& liveness,
                                    std::uint8_t extra_pow_bits) {
    // Added as unsigned and capped before narrowing: 200 + 100 gives 255, where casting 300
    // directly would wrap to 44.
    const auto bits = static_cast<std::uint8_t>(std::min(255u, unsigned{data::pow_difficulty()} + extra_pow_bits));
    auto proof = co_await data::find_proof_of_work_async(bits, nullptr, std::move(progress));
    if (!proof) throw Error::system("proof-of-work search ended without a result");
    message.proof_of_work = *proof;
    const auto packets = data::split_message(message);

    SubmitReply reply;
    bool stopped = false;
    for (std::size_t sequence = 0; sequence < packets.size(); ++sequence) {
        if (stopped) {
            reply.untaken[sequence] = true;
            continue;
        }
        // Read afresh for every packet: the list may change between them only through this
        // task, but reading it per packet keeps each choice independent.
        auto known = known_onions(*client);
        if (known.empty()) throw Error::text("No onion addresses provided");
        auto candidates = liveness.awake(known, NodeLiveness::Clock::now());
        if (candidates.empty()) {
            // Nothing has been sent before the first packet, so throwing loses nothing. Later the
            // reply must survive to tell which packets were taken.
            if (sequence == 0) throw Error::text(kNoNodeAnswering);
            // The nodes failed during this post: the rest of it cannot be delivered.
            if (reply.transfer_error.empty()) reply.transfer_error = kNoNodeAnswering;
            reply.untaken[sequence] = true;
            stopped = true;
            continue;
        }
        const std::string body = api::to_json(api::SubmitRequest{packets[sequence]});

        std::optional<api::SubmitResponse> response;
        while (!response && !candidates.empty()) {
            std::size_t pick = random_index(candidates.size());
            std::string node = std::move(candidates[pick]);
            candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(pick));
            std::optional<std::string> failure;
            try {
                response = co_await post_packet(client, node, body);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (failure) {
                // Stays set even when another node then takes the packet, so untaken, not this
                // text, marks a packet nobody took.
                reply.transfer_error = *failure;
                liveness.failed(node, NodeLiveness::Clock::now());
            } else {
                // A refusal counts here too: the node answered, so its failures are cleared.
                liveness.succeeded(node);
            }
        }
        if (!response) {
            // A message needs all four packets: the rest would be of no use to anyone.
            reply.untaken[sequence] = true;
            stopped = true;
            continue;
        }
        // A refused packet is not offered to another node, and the packets after it are still
        // sent. With several refusals the last message is kept.
        if (!response->success) {
            log::target(log::kTorClient).warn("Submit failed: {}", response->message);
            reply.refusal = response->message;
        }
        reply.success[sequence] = response->success;
    }
    co_return reply;
}

}  // namespace quorl::client
