#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "data/bytes.h"

namespace quorl::data::pow {

// A candidate is label (9 bytes) || prefix (24 bytes) || counter (8 bytes, little-endian).
inline constexpr std::size_t kPrefixBytes = 24;
using Prefix = std::array<std::uint8_t, kPrefixBytes>;

enum class KernelKind { Portable, Avx2, Avx512 };

// A SHA3-256 engine for proof-of-work candidates that hashes `lanes` counters at once. Every
// kernel gives the same hashes as the reference digest; they differ only in speed.
struct Kernel {
    KernelKind kind;
    std::string_view name;  // "portable", "avx2" or "avx512"
    unsigned lanes;
    // Hashes the candidates with counters counter .. counter + lanes - 1 (wrapping at 2^64)
    // into out[0] .. out[lanes - 1].
    void (*hash)(const Prefix& prefix, std::uint64_t counter, Bytes32* out);
    // Tests the counters start .. start + count - 1 (wrapping) in order and returns the first
    // whose hash has at least `bits` (1..255) leading zero bits.
    std::optional<std::uint64_t> (*search)(const Prefix& prefix, std::uint64_t start,
                                           std::uint64_t count, std::uint8_t bits);
};

// The kernel of the given kind, or nullptr when this CPU cannot run it.
const Kernel* kernel(KernelKind kind);

// Every kernel this CPU runs, slowest first.
std::vector<const Kernel*> supported_kernels();

// The fastest kernel this CPU runs.
const Kernel& best_kernel();

// "portable", "avx2" or "avx512"; anything else is nothing.
std::optional<KernelKind> parse_kernel_kind(std::string_view text);

// The kernel named by QUORL_POW_KERNEL when this CPU runs it, otherwise the fastest. Read at each
// call so that a test or an operator can force a kernel.
const Kernel& selected_kernel();

}  // namespace quorl::data::pow
