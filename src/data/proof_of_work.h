#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "data/bytes.h"
#include "data/pow_kernel.h"

namespace quorl::data {

inline constexpr std::uint8_t kDefaultPowBits = 24;

// Passes when SHA3-256(proof-of-work label || value) has at least `bits` leading zero bits.
// Zero bits always passes without hashing. The single-hash reference for every search kernel.
bool check_pow(const Bytes32& value, std::uint8_t bits);

// Leading zero bits of SHA3-256(proof-of-work label || value): the work the value carries.
unsigned proof_of_work_bits(const Bytes32& value);

// Leading zero bits of a hash, from the most significant bit of byte 0 on; 256 when all zero.
unsigned leading_zero_bits(const Bytes32& hash);

// Parses a difficulty variable's text: optional "+", digits only, 0..255; otherwise unset.
std::optional<std::uint8_t> parse_pow_bits(const char* text);

// Difficulty for creating packets: QUORL_POW_BITS, else QUORL_MIN_POW_BITS, else 24.
std::uint8_t pow_difficulty();

// Difficulty a packet must meet to be accepted: QUORL_MIN_POW_BITS, else 24.
std::uint8_t min_pow_difficulty();

// Progress of a running search, reported now and then and once when it ends.
struct PowProgress {
    std::uint64_t attempts = 0;        // candidates hashed so far
    double attempts_per_second = 0;    // over the last reporting interval
};

using PowProgressCallback = std::function<void(const PowProgress&)>;

// Searches a proof-of-work value: 24 random prefix bytes, then a 64-bit little-endian counter
// counted upward (wrapping) from a random start until check_pow passes. Zero bits gives 32 zero
// bytes. Blocking, on every core; returns nothing when `cancel` becomes true first. `progress`
// is called on the calling thread.
std::optional<Bytes32> find_proof_of_work(std::uint8_t bits, const std::atomic<bool>* cancel = nullptr,
                                          const PowProgressCallback& progress = {});

// Runs find_proof_of_work on the blocking-work pool, so it never occupies a network thread.
// The search holds its own references to `cancel` and `progress`; setting `cancel` ends it
// promptly. `progress` is called on a pool thread.
boost::asio::awaitable<std::optional<Bytes32>> find_proof_of_work_async(
    std::uint8_t bits, std::shared_ptr<const std::atomic<bool>> cancel = nullptr,
    PowProgressCallback progress = {});

struct PowSearchOptions {
    std::optional<pow::KernelKind> kernel;  // unset: QUORL_POW_KERNEL, else the fastest
    unsigned threads = 0;                   // 0: one per processor
};

// The search behind find_proof_of_work, from a given prefix and start counter. Worker threads
// share the counter space in chunks and the first hit wins; with one thread the result is the
// first passing counter at or after `start`. Throws std::invalid_argument for a kernel this CPU
// cannot run.
std::optional<Bytes32> search_proof_of_work(const pow::Prefix& prefix, std::uint64_t start,
                                            std::uint8_t bits, const std::atomic<bool>* cancel,
                                            const PowProgressCallback& progress,
                                            const PowSearchOptions& options);

}  // namespace quorl::data
