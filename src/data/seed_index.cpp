/*
 * Keeps a set of 32-byte seeds and summarises any range of it as a count and a short fingerprint,
 * so that two sets can be compared without listing them. Seeds are spread over sorted buckets by
 * their leading bits, and each bucket keeps the sum of its seeds modulo 2^256. Inserting and
 * erasing update seeds, sum and size under one mutex, so a summary can use the stored sum of a
 * bucket that lies wholly in the range. Ranges include both ends.
 */
#include "data/seed_index.h"

#include <algorithm>

#include "data/sha3.h"

namespace quorl::data {

namespace {

std::uint64_t limb_of(const Bytes32& seed, std::size_t limb) {
    // Limb 0 is the least significant: the last 8 bytes of the big-endian seed.
    const std::size_t at = (3 - limb) * 8;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | seed[at + i];
    return v;
}

// Adds modulo 2^256 with limb 0 lowest; the carry out of limb 3 is dropped. c1 and c2 are never
// both 1: if a[i] + b[i] wraps, s is at most 2^64 - 2, so adding a carry of 1 cannot wrap again.
void add_limbs(std::array<std::uint64_t, 4>& a, const std::array<std::uint64_t, 4>& b) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint64_t s = a[i] + b[i];
        const std::uint64_t c1 = s < a[i] ? 1 : 0;
        const std::uint64_t t = s + carry;
        const std::uint64_t c2 = t < s ? 1 : 0;
        a[i] = t;
        carry = c1 + c2;
    }
}

std::array<std::uint64_t, 4> limbs_of(const Bytes32& seed) {
    return {limb_of(seed, 0), limb_of(seed, 1), limb_of(seed, 2), limb_of(seed, 3)};
}

}  // namespace

SeedRange full_seed_range() {
    SeedRange range;
    range.upper.fill(0xFF);
    return range;
}

// Subtracts one from the big-endian number, borrowing through zero bytes: an ending of 01 00
// becomes 00 FF. A seed of all zero bytes wraps to all FF.
Bytes32 seed_before(const Bytes32& seed) {
    Bytes32 out = seed;
    for (std::size_t i = out.size(); i-- > 0;) {
        if (out[i] != 0) {
            --out[i];
            break;
        }
        out[i] = 0xFF;
    }
    return out;
}

void SeedSum::add(const Bytes32& seed) { add_limbs(limbs, limbs_of(seed)); }

void SeedSum::add(const SeedSum& other) { add_limbs(limbs, other.limbs); }

void SeedSum::subtract(const Bytes32& seed) {
    // a - b = a + (~b + 1) modulo 2^256.
    auto b = limbs_of(seed);
    for (auto& limb : b) limb = ~limb;
    add_limbs(b, {1, 0, 0, 0});
    add_limbs(limbs, b);
}

// Hashes the sum as 32 big-endian bytes followed by the count as 8, and keeps the front of the
// digest. The order in which seeds were added does not affect it, since addition is commutative.
Fingerprint seed_fingerprint(const SeedSum& sum, std::uint64_t count) {
    std::array<std::uint8_t, 40> bytes{};
    for (std::size_t limb = 0; limb < 4; ++limb) {
        const std::size_t at = (3 - limb) * 8;
        for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(sum.limbs[limb] >> (56 - 8 * i));
    }
    for (std::size_t i = 0; i < 8; ++i) bytes[32 + i] = static_cast<std::uint8_t>(count >> (56 - 8 * i));
    const Bytes32 digest = sha3_256({ByteView(bytes.data(), bytes.size())});
    Fingerprint out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

SeedIndex::SeedIndex() : buckets_(kBuckets) {}

// Takes the top 12 bits, giving 0 to 4095: a seed starting AB CD goes to bucket 0xABC. Bucket
// numbers follow seed order, so a range covers consecutive buckets.
std::size_t SeedIndex::bucket_of(const Bytes32& seed) {
    return (std::size_t{seed[0]} << 4) | (seed[1] >> 4);
}

bool SeedIndex::insert(const Bytes32& seed) {
    std::lock_guard lock(mutex_);
    Bucket& bucket = buckets_[bucket_of(seed)];
    auto at = std::lower_bound(bucket.seeds.begin(), bucket.seeds.end(), seed);
    if (at != bucket.seeds.end() && *at == seed) return false;
    bucket.seeds.insert(at, seed);
    bucket.sum.add(seed);
    ++size_;
    return true;
}

// The lock is taken once per seed, so another thread can see part of the batch.
void SeedIndex::insert(std::span<const Bytes32> seeds) {
    for (const auto& seed : seeds) insert(seed);
}

bool SeedIndex::erase(const Bytes32& seed) {
    std::lock_guard lock(mutex_);
    Bucket& bucket = buckets_[bucket_of(seed)];
    auto at = std::lower_bound(bucket.seeds.begin(), bucket.seeds.end(), seed);
    if (at == bucket.seeds.end() || *at != seed) return false;
    bucket.seeds.erase(at);
    bucket.sum.subtract(seed);
    --size_;
    // An emptied bucket gives its memory back.
    if (bucket.seeds.empty()) bucket.seeds.shrink_to_fit();
    return true;
}

void SeedIndex::erase(std::span<const Bytes32> seeds) {
    for (const auto& seed : seeds) erase(seed);
}

bool SeedIndex::contains(const Bytes32& seed) const {
    std::lock_guard lock(mutex_);
    const Bucket& bucket = buckets_[bucket_of(seed)];
    return std::binary_search(bucket.seeds.begin(), bucket.seeds.end(), seed);
}

std::size_t SeedIndex::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

RangeSummary SeedIndex::summary(const SeedRange& range) const {
    std::lock_guard lock(mutex_);
    return summary_locked(range);
}

// The caller must hold mutex_. A reversed range gets the same answer as a range without seeds.
RangeSummary SeedIndex::summary_locked(const SeedRange& range) const {
    RangeSummary out;
    SeedSum sum;
    if (range.upper < range.lower) {
        out.fingerprint = seed_fingerprint(sum, 0);
        return out;
    }
    const std::size_t first = bucket_of(range.lower);
    const std::size_t last = bucket_of(range.upper);
    for (std::size_t b = first; b <= last; ++b) {
        const Bucket& bucket = buckets_[b];
        if (bucket.seeds.empty()) continue;
        // In a sorted bucket the two ends decide whether all of it is inside. Only the first and
        // last buckets of the range can fail this, so at most two are scanned seed by seed.
        if (bucket.seeds.front() >= range.lower && bucket.seeds.back() <= range.upper) {
            out.count += bucket.seeds.size();
            sum.add(bucket.sum);
            continue;
        }
        auto from = std::lower_bound(bucket.seeds.begin(), bucket.seeds.end(), range.lower);
        auto to = std::upper_bound(from, bucket.seeds.end(), range.upper);
        for (auto it = from; it != to; ++it) sum.add(*it);
        out.count += static_cast<std::uint64_t>(to - from);
    }
    out.fingerprint = seed_fingerprint(sum, out.count);
    return out;
}

std::vector<Bytes32> SeedIndex::seeds_in(const SeedRange& range, std::size_t limit) const {
    std::vector<Bytes32> out;
    if (range.upper < range.lower) return out;
    std::lock_guard lock(mutex_);
    const std::size_t first = bucket_of(range.lower);
    const std::size_t last = bucket_of(range.upper);
    // Buckets are walked in order and each is sorted, so the seeds come out ascending and limit
    // keeps the lowest ones.
    for (std::size_t b = first; b <= last && out.size() < limit; ++b) {
        const Bucket& bucket = buckets_[b];
        auto from = std::lower_bound(bucket.seeds.begin(), bucket.seeds.end(), range.lower);
        auto to = std::upper_bound(from, bucket.seeds.end(), range.upper);
        for (auto it = from; it != to && out.size() < limit; ++it) out.push_back(*it);
    }
    return out;
}

// The position i is zero-based and loses the size of each bucket passed over. This takes no lock
// itself; split calls it with mutex_ held.
Bytes32 SeedIndex::nth_in(const SeedRange& range, std::uint64_t i) const {
    const std::size_t first = bucket_of(range.lower);
    const std::size_t last = bucket_of(range.upper);
    for (std::size_t b = first; b <= last; ++b) {
        const Bucket& bucket = buckets_[b];
        auto from = std::lower_bound(bucket.seeds.begin(), bucket.seeds.end(), range.lower);
        auto to = std::upper_bound(from, bucket.seeds.end(), range.upper);
        const auto n = static_cast<std::uint64_t>(to - from);
        if (i < n) return *(from + static_cast<std::ptrdiff_t>(i));
        i -= n;
    }
    return range.upper;  // not reached while the caller's count holds
}

std::vector<SeedRange> SeedIndex::split(const SeedRange& range, std::size_t parts) const {
    std::lock_guard lock(mutex_);
    const std::uint64_t count = range.upper < range.lower ? 0 : summary_locked(range).count;
    if (count < 2 || parts < 2) return {range};
    // With no more parts than seeds, each part gets at least one. Ten seeds in three parts start
    // at positions 0, 3 and 6, giving 3, 3 and 4.
    parts = static_cast<std::size_t>(std::min<std::uint64_t>(parts, count));
    std::vector<SeedRange> out;
    Bytes32 lower = range.lower;
    for (std::size_t p = 1; p < parts; ++p) {
        // The p-th part starts at its first seed; seeds are distinct and the first one is at or
        // above range.lower, so every start lies above the previous one.
        const Bytes32 start = nth_in(range, count * p / parts);
        // Ending one value below the next start leaves neither gap nor overlap between
        // neighbouring parts.
        out.push_back(SeedRange{lower, seed_before(start)});
        lower = start;
    }
    out.push_back(SeedRange{lower, range.upper});
    return out;
}

}  // namespace quorl::data
