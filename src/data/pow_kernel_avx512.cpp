#include "data/pow_kernel_lanes.h"

#if defined(__x86_64__)

namespace quorl::data::pow {

namespace {

// Eight candidates in one 512-bit register per Keccak lane; rotations become vprolq and chi a
// single vpternlogq.
typedef std::uint64_t Lanes8 __attribute__((vector_size(64)));

__attribute__((target("avx512f"))) void hash_avx512(const Prefix& prefix, std::uint64_t counter,
                                                    Bytes32* out) {
    hash_lanes<Lanes8, 8>(prefix, counter, out);
}

__attribute__((target("avx512f"))) std::optional<std::uint64_t> search_avx512(
    const Prefix& prefix, std::uint64_t start, std::uint64_t count, std::uint8_t bits) {
    return search_lanes<Lanes8, 8>(prefix, start, count, bits);
}

}  // namespace

const Kernel kAvx512Kernel{KernelKind::Avx512, "avx512", 8, &hash_avx512, &search_avx512};

}  // namespace quorl::data::pow

#endif
