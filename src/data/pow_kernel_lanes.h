#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "data/bytes.h"
#include "data/labels.h"
#include "data/pow_kernel.h"
#include "data/pow_kernel_keccak.h"
#include "data/proof_of_work.h"

// Lane-generic hashing and search for the kernels. V is std::uint64_t (one lane) or a vector of
// L std::uint64_t. Everything is always_inline so that it is compiled with the target of the
// kernel function that calls it; no vector value crosses a call boundary.
namespace quorl::data::pow {

inline std::uint64_t load_le64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

inline void store_le64(std::uint64_t value, std::uint8_t* bytes) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The rate lanes of a candidate that do not depend on the counter.
struct FixedLanes {
    std::uint64_t lane[4];  // label and the first 23 prefix bytes
    std::uint64_t last_prefix_byte;
};

inline FixedLanes fixed_lanes(const Prefix& prefix) {
    static_assert(sizeof(kProofOfWorkLabel) - 1 + kPrefixBytes == 33);
    std::uint8_t head[33];
    for (std::size_t i = 0; i < 9; ++i) head[i] = static_cast<std::uint8_t>(kProofOfWorkLabel[i]);
    for (std::size_t i = 0; i < kPrefixBytes; ++i) head[9 + i] = prefix[i];
    FixedLanes fixed{};
    for (int i = 0; i < 4; ++i) fixed.lane[i] = load_le64(head + 8 * i);
    fixed.last_prefix_byte = head[32];
    return fixed;
}

// Mask over hash bytes 0..7 (read little-endian) that must be zero for min(bits, 64) leading
// zero bits; a candidate passing it is then checked in full.
inline std::uint64_t leading_bits_mask(std::uint8_t bits) {
    if (bits >= 64) return ~std::uint64_t{0};
    std::uint64_t mask = 0;
    unsigned whole = bits / 8;
    for (unsigned i = 0; i < whole; ++i) mask |= std::uint64_t{0xFF} << (8 * i);
    if (bits % 8 != 0) mask |= std::uint64_t{(0xFF00u >> (bits % 8)) & 0xFFu} << (8 * whole);
    return mask;
}

template <class V>
[[gnu::always_inline]] inline std::uint64_t lane_of(const V& v, unsigned k) {
    if constexpr (std::is_integral_v<V>) {
        (void)k;
        return v;
    } else {
        return v[k];
    }
}

// counter, counter + 1, ... across the lanes.
template <class V, unsigned L>
[[gnu::always_inline]] inline void set_counters(V& out, std::uint64_t counter) {
    if constexpr (std::is_integral_v<V>) {
        out = counter;
    } else {
        for (unsigned k = 0; k < L; ++k) out[k] = counter + k;
    }
}

// Absorbs the one padded block of each lane's candidate and permutes.
template <class V>
[[gnu::always_inline]] inline void hash_block(const FixedLanes& fixed, const V& counters,
                                              V (&state)[25]) {
    for (auto& lane : state) lane = V{} ^ std::uint64_t{0};
    for (int i = 0; i < 4; ++i) state[i] = V{} ^ fixed.lane[i];
    // Bytes 32..40: the last prefix byte and the counter; byte 41 opens SHA3's 0x06 padding and
    // byte 135, the last of the 136-byte rate, closes it with 0x80.
    state[4] = (counters << 8) ^ fixed.last_prefix_byte;
    state[5] = (counters >> 56) ^ std::uint64_t{0x0600};
    state[16] = V{} ^ std::uint64_t{0x8000000000000000};
    keccak_f1600(state);
}

template <class V>
[[gnu::always_inline]] inline Bytes32 digest_of_lane(const V (&state)[25], unsigned k) {
    Bytes32 out{};
    for (int i = 0; i < 4; ++i) store_le64(lane_of(state[i], k), out.data() + 8 * i);
    return out;
}

template <class V, unsigned L>
[[gnu::always_inline]] inline void hash_lanes(const Prefix& prefix, std::uint64_t counter,
                                              Bytes32* out) {
    const FixedLanes fixed = fixed_lanes(prefix);
    V counters{};
    set_counters<V, L>(counters, counter);
    V state[25];
    hash_block(fixed, counters, state);
    for (unsigned k = 0; k < L; ++k) out[k] = digest_of_lane(state, k);
}

template <class V, unsigned L>
[[gnu::always_inline]] inline std::optional<std::uint64_t> search_lanes(const Prefix& prefix,
                                                                        std::uint64_t start,
                                                                        std::uint64_t count,
                                                                        std::uint8_t bits) {
    const FixedLanes fixed = fixed_lanes(prefix);
    const std::uint64_t mask = leading_bits_mask(bits);
    V counters{};
    set_counters<V, L>(counters, start);
    V state[25];
    for (std::uint64_t done = 0; done < count; done += L) {
        hash_block(fixed, counters, state);
        const V masked = state[0] & mask;
        for (unsigned k = 0; k < L && k < count - done; ++k) {
            if (lane_of(masked, k) == 0 && leading_zero_bits(digest_of_lane(state, k)) >= bits) {
                return start + done + k;
            }
        }
        counters += std::uint64_t{L};
    }
    return std::nullopt;
}

}  // namespace quorl::data::pow

namespace quorl::data::pow {

// The kernels, one per file; the vector ones exist on x86-64 only.
extern const Kernel kPortableKernel;
#if defined(__x86_64__)
extern const Kernel kAvx2Kernel;
extern const Kernel kAvx512Kernel;
#endif

}  // namespace quorl::data::pow
