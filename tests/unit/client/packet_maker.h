#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/message.h"
#include "data/scrambled_message.h"

namespace quorl::testing {

// `count` valid packets at 0 bits of proof of work, each with a distinct seed, stamped by
// `stamp(i)` as a node would stamp them.
template <class Stamp>
std::vector<data::ScrambledMessage> make_packets(std::size_t count, Stamp stamp) {
    std::vector<data::ScrambledMessage> out;
    for (std::size_t i = 0; out.size() < count; ++i) {
        auto message = data::Message::new_public("packet " + std::to_string(i));
        message.proof_of_work = message.message_id;  // any value passes at 0 bits; seeds differ
        for (auto& packet : data::split_message(message)) {
            if (out.size() == count) break;
            packet.received_at = stamp(out.size());
            out.push_back(packet);
        }
    }
    return out;
}

}  // namespace quorl::testing
