/*
 * Tests the proof-of-work code from the leading-zero count up to the asynchronous search. Counting
 * and checking are pinned with fixed values first, because the search tests then lean on
 * check_pow: a plain counter loop built on it predicts the exact value a one-thread search must
 * return. Searches with several threads or random prefixes are judged by whether their result
 * passes. Difficulties and the kernel choice can come from environment variables, which the tests
 * override through scoped objects.
 */
#include "data/proof_of_work.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "data/labels.h"
#include "data/sha3.h"
#include "support/scoped_env.h"

namespace quorl::data {
namespace {

using quorl::testing::ScopedEnv;

// Rebuilds the hash from label and value, so that the boundary test can look at the hash bytes
// themselves instead of relying on check_pow for them.
Bytes32 pow_hash(const Bytes32& value) { return sha3_256({label_bytes(kProofOfWorkLabel), value}); }

TEST(LeadingZeroBits, CountsFromTheTopBitOfTheFirstByte) {
    struct Case {
        std::vector<std::uint8_t> head;  // first bytes; the rest are 0xFF
        unsigned expected;
    };
    // Whole zero bytes count 8 each and the first non-zero byte adds its own leading zeros: 00 00
    // 7F gives 8 + 8 + 1 = 17, and eight zero bytes before 01 give 64 + 7 = 71.
    const std::vector<Case> cases = {
        {{0x80}, 0},
        {{0x7F}, 1},
        {{0x01}, 7},
        {{0x00, 0x80}, 8},
        {{0x00, 0x00, 0x7F}, 17},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 71},
        {std::vector<std::uint8_t>(31, 0x00), 248},
    };
    for (const Case& c : cases) {
        Bytes32 hash;
        // The 0xFF tail ends the zero run right after the head. With a zeroed tail, the case of 31
        // zero bytes would count 256 instead of 248.
        hash.fill(0xFF);
        std::copy(c.head.begin(), c.head.end(), hash.begin());
        EXPECT_EQ(leading_zero_bits(hash), c.expected) << "first byte count " << c.head.size();
    }
    // With no set bit the count is the full width, 256, one more than an 8-bit difficulty can ask
    // for.
    EXPECT_EQ(leading_zero_bits(Bytes32{}), 256u);
}

TEST(CheckPow, ZeroDifficultyPassesAndTheBoundaryIsExact) {
    Bytes32 ones;
    ones.fill(0xFF);
    for (const Bytes32& value : {Bytes32{}, ones}) {
        EXPECT_TRUE(check_pow(value, 0));
        EXPECT_FALSE(check_pow(value, 255));
    }

    // Its hash begins 00 00 7F: exactly 17 leading zero bits.
    const Bytes32 seventeen = {0x01, 0x08, 0x0f, 0x16, 0x1d, 0x24, 0x2b, 0x32, 0x39, 0x40, 0x47,
                               0x4e, 0x55, 0x5c, 0x63, 0x6a, 0x71, 0x78, 0x7f, 0x86, 0x8d, 0x94,
                               0x9b, 0xa2, 0x19, 0x05, 0xc3, 0x00, 0x00, 0x00, 0x00, 0x00};
    const Bytes32 hash = pow_hash(seventeen);
    // Asserted rather than expected: the 17 and 18 checks below mean nothing unless the hash
    // begins with these bytes.
    ASSERT_EQ(hash[0], 0x00);
    ASSERT_EQ(hash[1], 0x00);
    ASSERT_EQ(hash[2], 0x7F);
    EXPECT_TRUE(check_pow(seventeen, 1));
    // The difficulty is a minimum, so the value passes at exactly 17 and first fails at 18.
    EXPECT_TRUE(check_pow(seventeen, 17));
    EXPECT_FALSE(check_pow(seventeen, 18));
    EXPECT_FALSE(check_pow(seventeen, 255));

    // A one-bit change elsewhere in the value gives an unrelated hash.
    Bytes32 flipped = seventeen;
    flipped[31] ^= 0x80;
    EXPECT_FALSE(check_pow(flipped, 17));
}

TEST(PowBits, ParsesOnlyAnUnsignedEightBitDecimal) {
    struct Case {
        const char* text;
        std::optional<std::uint8_t> expected;
    };
    // One leading plus and leading zeros are accepted; spaces, a minus sign, hex and exponents are
    // not. 255 is the last value that fits, and 256 gives no result rather than wrapping to 0. An
    // unset variable, passed as null, reads like an empty one.
    const std::vector<Case> cases = {
        {nullptr, std::nullopt}, {"12", 12},          {"+12", 12},          {"0", 0},
        {"255", 255},            {"007", 7},          {"300", std::nullopt}, {"256", std::nullopt},
        {"-1", std::nullopt},    {"-0", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt},     {" 12", std::nullopt}, {"12 ", std::nullopt}, {"0x10", std::nullopt},
        {"1e1", std::nullopt},   {"++1", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_pow_bits(c.text), c.expected) << (c.text ? c.text : "(unset)");
    }
}

TEST(PowBits, CreatingFallsBackToTheMinimumThenToTwentyFour) {
    struct Case {
        const char* pow_bits;
        const char* min_bits;
        std::uint8_t creating;
        std::uint8_t accepting;
    };
    // An unusable creating value falls back to the minimum, and an unusable minimum to 24. So
    // "300" with "9" gives 9 for both, while "20" with "300" creates at 20 and accepts from 24.
    // "0" is a real setting and does not trigger the fallback.
    const std::vector<Case> cases = {
        {nullptr, nullptr, 24, 24}, {"+12", nullptr, 12, 24}, {nullptr, "8", 8, 8},
        {"0", "8", 0, 8},           {"300", "9", 9, 9},       {"-1", nullptr, 24, 24},
        {"abc", "", 24, 24},        {"", "+7", 7, 7},         {"20", "300", 20, 24},
    };
    for (const Case& c : cases) {
        // Both variables are overridden on each pass, null meaning unset, so the machine's own
        // settings cannot reach the result.
        ScopedEnv pow("QUORL_POW_BITS", c.pow_bits);
        ScopedEnv min("QUORL_MIN_POW_BITS", c.min_bits);
        const std::string label = std::string(c.pow_bits ? c.pow_bits : "(unset)") + " / " +
                                  (c.min_bits ? c.min_bits : "(unset)");
        EXPECT_EQ(pow_difficulty(), c.creating) << label;
        EXPECT_EQ(min_pow_difficulty(), c.accepting) << label;
    }
}

// The first counter at or after `start` (wrapping) whose candidate passes, by the reference.
std::uint64_t reference_first_hit(const pow::Prefix& prefix, std::uint64_t start,
                                  std::uint8_t bits) {
    Bytes32 value{};
    std::copy(prefix.begin(), prefix.end(), value.begin());
    // Unsigned overflow is well defined, so the increment goes from 2^64 - 1 to 0. A hit is the
    // only way out, so callers must keep `bits` small: 12 bits take about 4096 tries on average.
    for (std::uint64_t counter = start;; ++counter) {
        // The counter is stored little-endian in bytes 24 to 31: counter 0x0102 puts 02 in byte 24
        // and 01 in byte 25.
        for (int i = 0; i < 8; ++i) value[24 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        if (check_pow(value, bits)) return counter;
    }
}

pow::Prefix test_prefix(std::uint8_t seed) {
    pow::Prefix prefix;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // A fixed pattern cut to 8 bits, so the expected counter is the same on each run. Seed 1
        // gives 31, 48, 65 and so on.
        prefix[i] = static_cast<std::uint8_t>(seed * 31 + i * 17);
    }
    return prefix;
}

TEST(FindProofOfWork, EveryKernelFindsTheFirstPassingCounterOnOneThread) {
    struct Case {
        std::uint8_t bits;
        std::uint64_t start;
    };
    // Starts just below 2^64 so that the search wraps to counter 0 on its way.
    const std::vector<Case> cases = {{1, ~std::uint64_t{0}}, {6, ~std::uint64_t{0} - 20},
                                     {10, ~std::uint64_t{0} - 300}, {12, 123456789}};
    // Start 2^64 - 21 leaves 21 counters before the wrap, fewer than the 64 tries that 6 bits take
    // on average.
    for (const Case& c : cases) {
        const pow::Prefix prefix = test_prefix(c.bits);
        const std::uint64_t expected = reference_first_hit(prefix, c.start, c.bits);
        for (const pow::Kernel* kernel : pow::supported_kernels()) {
            PowSearchOptions options;
            options.kernel = kernel->kind;
            // One thread must return the first hit, not just some hit. A kernel that tried several
            // candidates at once and returned a later one would fail here.
            options.threads = 1;
            auto found = search_proof_of_work(prefix, c.start, c.bits, nullptr, {}, options);
            ASSERT_TRUE(found) << kernel->name;
            Bytes32 want{};
            std::copy(prefix.begin(), prefix.end(), want.begin());
            for (int i = 0; i < 8; ++i) want[24 + i] = static_cast<std::uint8_t>(expected >> (8 * i));
            // Comparing the whole value checks the counter's byte order and the untouched prefix
            // along with the number.
            EXPECT_EQ(*found, want) << kernel->name << " bits " << int(c.bits);
        }
    }
}

TEST(FindProofOfWork, ManyThreadsKeepThePrefixAndMeetTheDifficulty) {
    const pow::Prefix prefix = test_prefix(99);
    for (const pow::Kernel* kernel : pow::supported_kernels()) {
        for (unsigned threads : {2u, 5u}) {
            PowSearchOptions options;
            options.kernel = kernel->kind;
            options.threads = threads;
            // No particular counter is expected from several threads; any value with this prefix
            // and enough zero bits will do.
            auto found = search_proof_of_work(prefix, 42, 14, nullptr, {}, options);
            ASSERT_TRUE(found) << kernel->name;
            EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), found->begin())) << kernel->name;
            EXPECT_TRUE(check_pow(*found, 14)) << kernel->name;
        }
    }
}

TEST(FindProofOfWork, ResultsPassAtTheRequestedDifficulty) {
    // Difficulty zero yields the all-zero value, not a random prefix.
    EXPECT_EQ(find_proof_of_work(0), Bytes32{});

    std::vector<PowProgress> reports;
    auto first = find_proof_of_work(13, nullptr, [&](const PowProgress& p) { reports.push_back(p); });
    auto second = find_proof_of_work(13);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(check_pow(*first, 13));
    EXPECT_TRUE(check_pow(*second, 13));
    // Fresh random prefixes: two searches never give the same value.
    EXPECT_NE(*first, *second);
    // At least the closing report, counting at least the winning attempt.
    ASSERT_FALSE(reports.empty());
    EXPECT_GE(reports.back().attempts, 1u);
}

TEST(FindProofOfWork, CancellationEndsTheSearchAndProgressIsReported) {
    // Already cancelled: nothing, even where the first candidate would do.
    std::atomic<bool> cancelled{true};
    EXPECT_EQ(find_proof_of_work(1, &cancelled), std::nullopt);

    // Cancelled from the progress callback of a search that cannot finish.
    std::atomic<bool> cancel{false};
    std::vector<PowProgress> reports;
    const auto caller = std::this_thread::get_id();
    bool on_caller_thread = true;
    // A hit at 250 bits would take about 2^250 tries, so the flag is what ends this search.
    auto found = find_proof_of_work(250, &cancel, [&](const PowProgress& p) {
        // Once false it stays false, so a single report from another thread fails the test.
        on_caller_thread = on_caller_thread && std::this_thread::get_id() == caller;
        reports.push_back(p);
        if (reports.size() == 2) cancel = true;
    });
    EXPECT_EQ(found, std::nullopt);
    EXPECT_TRUE(on_caller_thread);
    ASSERT_GE(reports.size(), 3u);  // two while running, one at the end
    EXPECT_GT(reports[0].attempts, 0u);
    EXPECT_GT(reports[0].attempts_per_second, 0.0);
    // Equal neighbours are allowed, since the closing report need not add attempts.
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].attempts, reports[i - 1].attempts);
    }
}

TEST(FindProofOfWork, ForcedKernelIsUsedAndUnknownNamesFallBack) {
    for (const pow::Kernel* kernel : pow::supported_kernels()) {
        // The temporary string lasts only until this declaration ends, so ScopedEnv must be done
        // with the pointer by then.
        ScopedEnv forced("QUORL_POW_KERNEL", std::string(kernel->name).c_str());
        EXPECT_EQ(pow::selected_kernel().kind, kernel->kind);
        auto found = find_proof_of_work(9);
        ASSERT_TRUE(found);
        EXPECT_TRUE(check_pow(*found, 9)) << kernel->name;
    }
    for (const char* text : {"", "AVX2", "sse", "avx1024"}) {
        ScopedEnv forced("QUORL_POW_KERNEL", text);
        EXPECT_EQ(pow::selected_kernel().kind, pow::best_kernel().kind) << text;
    }
    for (pow::KernelKind kind : {pow::KernelKind::Avx2, pow::KernelKind::Avx512}) {
        // A null entry means the kernel is not available here, the only case in which the throw
        // can be tested. A kernel asked for through the options throws, unlike an unknown name in
        // the environment variable, which falls back.
        if (pow::kernel(kind) != nullptr) continue;
        PowSearchOptions options;
        options.kernel = kind;
        EXPECT_THROW(search_proof_of_work(test_prefix(1), 0, 4, nullptr, {}, options),
                     std::invalid_argument);
    }
}

TEST(FindProofOfWorkAsync, RunsOffTheCallingThreadAndCanBeCancelled) {
    boost::asio::io_context io;
    auto found = boost::asio::co_spawn(io, find_proof_of_work_async(11), boost::asio::use_future);

    // Shared ownership keeps the flag alive for both the search and its callback, whichever
    // finishes last.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread::id progress_thread;
    auto cancelled = boost::asio::co_spawn(
        io,
        find_proof_of_work_async(250, cancel,
                                 [cancel, &progress_thread](const PowProgress&) {
                                     // Written while the search runs and read only after io.run()
                                     // has returned, so it needs no lock.
                                     progress_thread = std::this_thread::get_id();
                                     *cancel = true;
                                 }),
        boost::asio::use_future);
    // Drives both coroutines on this thread and returns when they are done, so the get() calls
    // below do not wait.
    io.run();

    auto value = found.get();
    ASSERT_TRUE(value);
    EXPECT_TRUE(check_pow(*value, 11));
    EXPECT_EQ(cancelled.get(), std::nullopt);
    // A default id stands for no thread, so this proves that the callback ran at all; the next
    // check proves that it ran away from the thread driving the io_context.
    EXPECT_NE(progress_thread, std::thread::id{});
    EXPECT_NE(progress_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace quorl::data
