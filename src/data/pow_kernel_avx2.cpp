/*
 * Runs the shared lane templates on four counters at once and offers them as a kernel; on targets
 * other than x86-64 it compiles to nothing.
 */
#include "data/pow_kernel_lanes.h"

#if defined(__x86_64__)

namespace quorl::data::pow {

namespace {

// Four candidates in one 256-bit register per Keccak lane.
typedef std::uint64_t Lanes4 __attribute__((vector_size(32)));

// The attribute permits AVX2 instructions in this function, so the CPU must support them before it
// is called. out needs room for four hashes.
__attribute__((target("avx2"))) void hash_avx2(const Prefix& prefix, std::uint64_t counter,
                                               Bytes32* out) {
    hash_lanes<Lanes4, 4>(prefix, counter, out);
}

__attribute__((target("avx2"))) std::optional<std::uint64_t> search_avx2(const Prefix& prefix,
                                                                         std::uint64_t start,
                                                                         std::uint64_t count,
                                                                         std::uint8_t bits) {
    return search_lanes<Lanes4, 4>(prefix, start, count, bits);
}

}  // namespace

const Kernel kAvx2Kernel{KernelKind::Avx2, "avx2", 4, &hash_avx2, &search_avx2};

}  // namespace quorl::data::pow

#endif
