#pragma once

#include <cstdint>
#include <string>

namespace quorl::network {

// What the packet intake did with one packet. Each source maps it to its own reply: /submit to
// an HTTP status, a peer link to a log line.
enum class IntakeOutcome {
    BadFormat,        // sequence above 3 or a seed that does not derive from chain_link
    WeakProofOfWork,  // fewer leading zero bits than the minimum
    Known,            // already stored: not relayed again
    Stored,           // newly stored, on disk and relayed to the other links
    StoreFailed,      // the store failed; nothing of its batch was kept (a valid packet new
                      // to this node is still relayed)
};

// Where a packet came from; it decides the minimum proof of work the intake applies.
enum class IntakeSource {
    Peer,    // a peer link or a catch-up answer: the minimum read once when the node started
    Submit,  // /submit: the minimum read again for every request
};

struct IntakeResult {
    IntakeOutcome outcome = IntakeOutcome::StoreFailed;
    std::uint8_t min_pow_bits = 0;  // the minimum the packet was checked against
    std::string error;              // the storage error, for StoreFailed
    // For StoreFailed: this failure began an episode of failing stores. The intake logs an episode
    // once, not every packet, and so do the sources that log a failure of their own.
    bool first_failure = false;
};

}  // namespace quorl::network
