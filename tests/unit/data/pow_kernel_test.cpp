/*
 * Checks the proof-of-work hash kernels against a plain one-at-a-time computation. The helpers
 * build a 32-byte candidate from a prefix and a counter and hash it behind the proof-of-work
 * label, which gives the expected digest for each lane. The tests then cover which kernels are
 * reported, their batch hashing, and their search over a window of counters. Counters wrap modulo
 * 2^64 throughout, so batches and windows may run past the largest value to 0.
 */
#include "data/pow_kernel.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "data/labels.h"
#include "data/proof_of_work.h"
#include "data/sha3.h"

namespace quorl::data {
namespace {

// The prefix fills bytes 0 to 23 and the counter bytes 24 to 31, lowest byte first: counter 256
// sets byte 25 to 1.
Bytes32 candidate(const pow::Prefix& prefix, std::uint64_t counter) {
    Bytes32 value{};
    std::copy(prefix.begin(), prefix.end(), value.begin());
    for (int i = 0; i < 8; ++i) value[24 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return value;
}

Bytes32 reference_hash(const pow::Prefix& prefix, std::uint64_t counter) {
    return sha3_256({label_bytes(kProofOfWorkLabel), candidate(prefix, counter)});
}

TEST(PowKernel, ThisMachineRunsEveryKernelItReports) {
    auto kernels = pow::supported_kernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.front()->kind, pow::KernelKind::Portable);
    // Compares addresses, so the list must end with the very object best_kernel() returns.
    EXPECT_EQ(&pow::best_kernel(), kernels.back());
    for (const pow::Kernel* k : kernels) {
        EXPECT_EQ(pow::parse_kernel_kind(k->name), k->kind);
        EXPECT_EQ(k->lanes, k->kind == pow::KernelKind::Avx512 ? 8u
                            : k->kind == pow::KernelKind::Avx2 ? 4u
                                                               : 1u);
    }
}

TEST(PowKernel, EveryKernelHashesLikeOpenSsl) {
    std::mt19937_64 rng(20261215);
    std::vector<std::uint64_t> counters = {0, 1, 255, 256, 0x00FFFFFFFFFFFFFF, 0x0100000000000000,
                                           0x7FFFFFFFFFFFFFFF, 0x8000000000000000};
    // A batch starting at any of these crosses 2^64 - 1 back to 0 inside its lanes.
    for (std::uint64_t back = 1; back <= 8; ++back) counters.push_back(0 - back);
    for (int i = 0; i < 300; ++i) counters.push_back(rng());

    for (const pow::Kernel* kernel : pow::supported_kernels()) {
        // One digest per lane: lane i holds the hash for counter + i.
        std::vector<Bytes32> out(kernel->lanes);
        for (std::size_t n = 0; n < counters.size(); ++n) {
            pow::Prefix prefix;
            for (auto& b : prefix) b = static_cast<std::uint8_t>(rng());
            // Every third prefix is uniform, alternating by parity: n = 0 gives all 0x00, n = 3
            // all 0xFF, n = 6 all 0x00 again.
            if (n % 3 == 0) prefix.fill(n % 2 ? 0xFF : 0x00);
            kernel->hash(prefix, counters[n], out.data());
            for (unsigned lane = 0; lane < kernel->lanes; ++lane) {
                ASSERT_EQ(out[lane], reference_hash(prefix, counters[n] + lane))
                    << kernel->name << " counter " << counters[n] << " lane " << lane;
            }
        }
    }
}

TEST(PowKernel, SearchStopsAtTheFirstHitAndRespectsTheWindow) {
    pow::Prefix prefix;
    for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::uint8_t>(3 * i);
    struct Case {
        std::uint8_t bits;
        std::uint64_t start;
    };
    // The first three starts lie 3, 7 and 50 below 2^64, so from 0 - 3 offset 2 is the largest
    // counter and offset 3 is counter 0.
    const std::vector<Case> cases = {{1, 0 - std::uint64_t{3}}, {4, 0 - std::uint64_t{7}},
                                     {7, 0 - std::uint64_t{50}}, {9, 1000}};
    for (const Case& c : cases) {
        // Scanning singly finds the lowest offset that meets the target. The loop has no limit, so
        // the bits must stay small: 9 bits take about 512 tries on average.
        std::uint64_t offset = 0;
        while (!check_pow(candidate(prefix, c.start + offset), c.bits)) ++offset;
        for (const pow::Kernel* kernel : pow::supported_kernels()) {
            const std::string at = std::string(kernel->name) + " bits " + std::to_string(c.bits);
            // The hit is the last counter in this window, so a count one short would miss it.
            EXPECT_EQ(kernel->search(prefix, c.start, offset + 1, c.bits), c.start + offset) << at;
            // Later hits may also fall in this window; the lowest offset must still win.
            EXPECT_EQ(kernel->search(prefix, c.start, offset + 1000, c.bits), c.start + offset) << at;
            // A window that ends just before the hit finds nothing, whatever the lane split.
            EXPECT_EQ(kernel->search(prefix, c.start, offset, c.bits), std::nullopt) << at;
            // Far more zero bits than any of these hashes has.
            EXPECT_EQ(kernel->search(prefix, c.start, offset + 1, 200), std::nullopt) << at;
        }
    }
}

}  // namespace
}  // namespace quorl::data
