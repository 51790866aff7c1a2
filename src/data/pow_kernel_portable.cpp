/*
 * Runs the shared lane templates on a plain 64-bit integer with one lane, so each permutation
 * hashes one candidate, and publishes the pair as the kernel that needs no special CPU feature.
 */
#include "data/pow_kernel_lanes.h"

namespace quorl::data::pow {

namespace {

void hash_portable(const Prefix& prefix, std::uint64_t counter, Bytes32* out) {
    hash_lanes<std::uint64_t, 1>(prefix, counter, out);
}

std::optional<std::uint64_t> search_portable(const Prefix& prefix, std::uint64_t start,
                                             std::uint64_t count, std::uint8_t bits) {
    return search_lanes<std::uint64_t, 1>(prefix, start, count, bits);
}

}  // namespace

const Kernel kPortableKernel{KernelKind::Portable, "portable", 1, &hash_portable,
                             &search_portable};

}  // namespace quorl::data::pow
