#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "data/bytes.h"

namespace quorl::data {

// A range of the seed space, both ends included. Seeds compare as 256-bit big-endian numbers.
struct SeedRange {
    Bytes32 lower{};
    Bytes32 upper{};
    bool operator==(const SeedRange&) const = default;
};

// The whole seed space, 00..00 to ff..ff.
SeedRange full_seed_range();

// 256-bit sum of seeds, modulo 2^256, as four 64-bit limbs (least significant first).
struct SeedSum {
    std::array<std::uint64_t, 4> limbs{};
    void add(const Bytes32& seed);
    void subtract(const Bytes32& seed);
    void add(const SeedSum& other);
    bool operator==(const SeedSum&) const = default;
};

using Fingerprint = std::array<std::uint8_t, 16>;

// What two nodes compare for a range: the first 16 bytes of SHA3-256 of the sum (32 bytes,
// big-endian) followed by the count (8 bytes, big-endian).
Fingerprint seed_fingerprint(const SeedSum& sum, std::uint64_t count);

// Count and fingerprint of the seeds in one range.
struct RangeSummary {
    std::uint64_t count = 0;
    Fingerprint fingerprint{};
};

// Every seed a node keeps, in memory and in order, so that the count and fingerprint of any
// range cost a few thousand additions rather than a pass over the store. Seeds sit in
// kSeedIndexBuckets sorted buckets by their first 12 bits, each with its count and sum: about
// 32 bytes per seed, plus 160 KiB. Thread-safe; every call holds one short lock.
class SeedIndex {
public:
    static constexpr std::size_t kBucketBits = 12;
    static constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;

    SeedIndex();

    // True when the seed was not in the index.
    bool insert(const Bytes32& seed);
    void insert(std::span<const Bytes32> seeds);
    // True when the seed was in the index.
    bool erase(const Bytes32& seed);
    void erase(std::span<const Bytes32> seeds);
    bool contains(const Bytes32& seed) const;
    std::size_t size() const;

    RangeSummary summary(const SeedRange& range) const;
    // The seeds of the range in order, at most `limit`.
    std::vector<Bytes32> seeds_in(const SeedRange& range, std::size_t limit) const;
    // The range cut into at most `parts` consecutive ranges holding about as many seeds each,
    // which together cover it exactly. A range with fewer than two seeds is not cut.
    std::vector<SeedRange> split(const SeedRange& range, std::size_t parts) const;

private:
    struct Bucket {
        std::vector<Bytes32> seeds;  // sorted
        SeedSum sum;
    };
    static std::size_t bucket_of(const Bytes32& seed);
    RangeSummary summary_locked(const SeedRange& range) const;
    // The i-th seed (from 0) of the range; the caller knows the range holds more.
    Bytes32 nth_in(const SeedRange& range, std::uint64_t i) const;

    mutable std::mutex mutex_;
    std::vector<Bucket> buckets_;
    std::size_t size_ = 0;
};

// One less than a seed; the caller knows it is not 00..00.
Bytes32 seed_before(const Bytes32& seed);

}  // namespace quorl::data
