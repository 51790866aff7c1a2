#pragma once

#include <cstddef>
#include <vector>

#include "data/bytes.h"
#include "data/seed_index.h"
#include "network/wire/compact_message.h"

namespace quorl::network {

// Range-based set reconciliation over the seed space. Each Reconcile frame is answered on its
// own (no session state): a range whose fingerprint matches is dropped, a small range is
// answered with the seeds in it, a larger one is cut into parts with their fingerprints, and a
// list of seeds is answered with the seeds of that range its sender lacks. Each side fetches
// what it learns it lacks; the exchange ends when an answer would be empty. Rounds and bytes
// grow with the difference, not with the stores.

// A range holding at most this many of the answerer's seeds is answered with its seeds.
inline constexpr std::size_t kReconcileListSeeds = 64;
// A larger range is cut into this many parts.
inline constexpr std::size_t kReconcileSplitParts = 16;
// Ranges of one frame that are answered; the rest wait for the next round.
inline constexpr std::size_t kMaxReconcileRangesAnswered = 4096;

// The opening frame: the whole seed space by its fingerprint.
wire::Reconcile reconcile_start(const data::SeedIndex& index);

struct ReconcileAnswer {
    // The ranges of the answer, split into frames of at most the byte limit each.
    std::vector<wire::Reconcile> frames;
    // Seeds the peer holds and the answerer lacks, in the order found.
    std::vector<data::Bytes32> missing;
    // Ranges left unanswered: beyond kMaxReconcileRangesAnswered or past the byte budget.
    std::size_t ranges_left = 0;
};

// The answer to one Reconcile frame against the local index. `max_frame_bytes` bounds each
// answer frame's body; `max_frames` how many frames one answer may take.
ReconcileAnswer reconcile_answer(const data::SeedIndex& index, const wire::Reconcile& message,
                                 std::size_t max_frame_bytes, std::size_t max_frames);

}  // namespace quorl::network
