#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "data/bytes.h"

namespace quorl::data {

inline constexpr std::uint8_t kDefaultPowBits = 24;

// Passes when SHA3-256(proof-of-work label || value) has at least `bits` leading zero bits.
// Zero bits always passes without hashing. The single-hash reference for every search kernel.
bool check_pow(const Bytes32& value, std::uint8_t bits);

// Parses a difficulty variable's text: optional "+", digits only, 0..255; otherwise unset.
std::optional<std::uint8_t> parse_pow_bits(const char* text);

// Difficulty for creating packets: QUORL_POW_BITS, else QUORL_MIN_POW_BITS, else 24.
std::uint8_t pow_difficulty();

// Difficulty a packet must meet to be accepted: QUORL_MIN_POW_BITS, else 24.
std::uint8_t min_pow_difficulty();

// Progress of a running search, reported now and then from a search thread.
struct PowProgress {
    std::uint64_t attempts = 0;
    double attempts_per_second = 0;
};

// Searches a proof-of-work value: 24 random prefix bytes, then a 64-bit little-endian counter
// counted upward (wrapping) from a random start until check_pow passes. Zero bits gives 32 zero
// bytes. Blocking; returns nothing when `cancel` becomes true first.
std::optional<Bytes32> find_proof_of_work(std::uint8_t bits, const std::atomic<bool>* cancel = nullptr,
                                          const std::function<void(const PowProgress&)>& progress = {});

}  // namespace quorl::data
