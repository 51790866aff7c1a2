#include "network/sync/reconcile.h"

#include <algorithm>

namespace quorl::network {

namespace {

// Marker, kind and range count of a Reconcile body.
constexpr std::size_t kReconcileHeadBytes = 2 + 4;

wire::ReconcileRange fingerprint_range(const data::SeedIndex& index, const data::SeedRange& range) {
    const data::RangeSummary own = index.summary(range);
    wire::ReconcileRange out;
    out.range = range;
    out.mode = wire::RangeMode::Fingerprint;
    out.count = own.count;
    out.fingerprint = own.fingerprint;
    return out;
}

bool within(const data::SeedRange& range, const data::Bytes32& seed) {
    return !(seed < range.lower) && !(range.upper < seed);
}

// Collects answer ranges into frames under the byte limits.
class AnswerFrames {
public:
    AnswerFrames(std::size_t max_frame_bytes, std::size_t max_frames)
        : max_frame_bytes_(max_frame_bytes), max_frames_(max_frames) {}

    // False when the range fits no frame any more.
    bool add(wire::ReconcileRange range) {
        const std::size_t bytes = wire::reconcile_range_bytes(range);
        if (kReconcileHeadBytes + bytes > max_frame_bytes_) return false;
        if (frames_.empty() || used_ + bytes > max_frame_bytes_) {
            if (frames_.size() >= max_frames_) return false;
            frames_.emplace_back();
            used_ = kReconcileHeadBytes;
        }
        frames_.back().ranges.push_back(std::move(range));
        used_ += bytes;
        return true;
    }
    std::vector<wire::Reconcile> take() { return std::move(frames_); }

private:
    std::size_t max_frame_bytes_;
    std::size_t max_frames_;
    std::vector<wire::Reconcile> frames_;
    std::size_t used_ = 0;
};

}  // namespace

wire::Reconcile reconcile_start(const data::SeedIndex& index) {
    return wire::Reconcile{{fingerprint_range(index, data::full_seed_range())}};
}

ReconcileAnswer reconcile_answer(const data::SeedIndex& index, const wire::Reconcile& message,
                                 std::size_t max_frame_bytes, std::size_t max_frames) {
    ReconcileAnswer answer;
    AnswerFrames frames(max_frame_bytes, max_frames);
    bool full = false;
    // Answers a range this side holds many seeds of: its parts by their fingerprints. Returns
    // false when the answer ran out of room.
    auto add_parts = [&](const data::SeedRange& range) {
        for (const auto& part : index.split(range, kReconcileSplitParts)) {
            if (!frames.add(fingerprint_range(index, part))) return false;
        }
        return true;
    };
    // Answers a range by this side's own seeds when they are few, else by its parts.
    auto add_own = [&](const data::SeedRange& range, std::uint64_t own_count) {
        if (own_count <= kReconcileListSeeds) {
            wire::ReconcileRange list;
            list.range = range;
            list.mode = wire::RangeMode::Seeds;
            list.seeds = index.seeds_in(range, kReconcileListSeeds);
            return frames.add(std::move(list));
        }
        return add_parts(range);
    };

    std::size_t answered = 0;
    for (const auto& in : message.ranges) {
        if (full || answered == kMaxReconcileRangesAnswered) {
            ++answer.ranges_left;
            continue;
        }
        ++answered;
        switch (in.mode) {
            case wire::RangeMode::Fingerprint: {
                const data::RangeSummary own = index.summary(in.range);
                if (own.count == in.count && own.fingerprint == in.fingerprint) break;
                if (!add_own(in.range, own.count)) full = true;
                break;
            }
            case wire::RangeMode::Seeds: {
                // Theirs: every seed they hold in the range. What they lack of ours goes back
                // as a list when ours are few, else the range is compared part by part.
                std::vector<data::Bytes32> theirs;
                for (const auto& seed : in.seeds) {
                    if (!within(in.range, seed)) continue;
                    theirs.push_back(seed);
                    if (!index.contains(seed)) answer.missing.push_back(seed);
                }
                std::sort(theirs.begin(), theirs.end());
                const std::uint64_t own_count = index.summary(in.range).count;
                if (own_count > kReconcileListSeeds) {
                    if (!add_parts(in.range)) full = true;
                    break;
                }
                wire::ReconcileRange lacking;
                lacking.range = in.range;
                lacking.mode = wire::RangeMode::Missing;
                for (const auto& seed : index.seeds_in(in.range, kReconcileListSeeds)) {
                    if (!std::binary_search(theirs.begin(), theirs.end(), seed)) lacking.seeds.push_back(seed);
                }
                if (!lacking.seeds.empty() && !frames.add(std::move(lacking))) full = true;
                break;
            }
            case wire::RangeMode::Missing:
                for (const auto& seed : in.seeds) {
                    if (within(in.range, seed) && !index.contains(seed)) answer.missing.push_back(seed);
                }
                break;
        }
        if (full) ++answer.ranges_left;
    }
    answer.frames = frames.take();
    return answer;
}

}  // namespace quorl::network
