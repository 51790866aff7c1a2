/*
 * Finds and checks values whose labelled SHA3-256 hash starts with enough zero bits. A search
 * starts worker threads that claim numbered chunks of counters from one shared state and run a
 * kernel over each, while the calling thread waits on a condition variable and reports progress. A
 * hit, an error or a cancellation goes through the same finish step, which wakes the caller and
 * makes the workers stop after their current chunk. Results are read after the workers are joined,
 * and a hit is hashed again with the reference before it is returned.
 */
#include "util/random_bytes.h"
#include "data/proof_of_work.h"


#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/labels.h"
#include "data/sha3.h"
#include "util/decimal.h"
#include "util/error.h"
#include "util/runtime.h"
#include "util/scope_exit.h"

namespace quorl::data {

namespace {

// Counters one worker claims at a time: long enough to make the shared claim free, short enough
// (a few milliseconds even unoptimised) that a cancelled or finished search stops promptly.
constexpr std::uint64_t kChunkAttempts = std::uint64_t{1} << 14;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

std::optional<std::uint8_t> bits_from_env(const char* name) {
    return parse_pow_bits(std::getenv(name));
}

// Must lay the bytes out as the kernels hash them: the prefix, then the counter with its low byte
// first. Counter 0x0102 gives 02 01 followed by six zero bytes.
Bytes32 candidate(const pow::Prefix& prefix, std::uint64_t counter) {
    Bytes32 value{};
    std::copy(prefix.begin(), prefix.end(), value.begin());
    for (std::size_t i = 0; i < 8; ++i) {
        value[pow::kPrefixBytes + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    }
    return value;
}

// State shared by the workers of one search and the thread that waits for them.
class SearchState {
public:
    // True while the workers should keep claiming chunks.
    bool running() const { return !stop_.load(std::memory_order_relaxed); }

    // Relaxed order is enough: fetch_add alone gives each caller a different number, and no other
    // data is published through it. The worker scales the number by kChunkAttempts, so chunk 2 of
    // a search from 100 begins at 100 + 2 * 16384 = 32868.
    std::uint64_t claim_chunk() { return next_chunk_.fetch_add(1, std::memory_order_relaxed); }
    void add_attempts(std::uint64_t n) { attempts_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t attempts() const { return attempts_.load(std::memory_order_relaxed); }

    // The first hit wins; later ones are ignored.
    void finish_with_hit(std::uint64_t counter) {
        finish([&] {
            if (!hit_) hit_ = counter;
        });
    }
    void finish_with_error(std::exception_ptr error) {
        finish([&] {
            if (!error_) error_ = std::move(error);
        });
    }
    void finish_cancelled() {
        finish([] {});
    }

    // Waits until the search ended or the deadline passed; true when it ended.
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return done_cv_.wait_until(lock, deadline, [&] { return done_; });
    }

    std::optional<std::uint64_t> hit() {
        std::lock_guard lock(mutex_);
        return hit_;
    }
    std::exception_ptr error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    // The record and done_ change under one lock, so a waiter that sees done_ also sees the hit or
    // error behind it. Calling this again is harmless: the recorders keep an earlier value and a
    // cancellation clears nothing.
    template <class F>
    void finish(F&& record) {
        {
            std::lock_guard lock(mutex_);
            record();
            done_ = true;
        }
        stop_.store(true, std::memory_order_relaxed);
        done_cv_.notify_all();
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> next_chunk_{0};
    std::atomic<std::uint64_t> attempts_{0};
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::optional<std::uint64_t> hit_;
    std::exception_ptr error_;
};

// The cancel flag is looked at between chunks, so a chunk already started is run to its end or its
// first hit.
void search_worker(SearchState& state, const pow::Kernel& kernel, const pow::Prefix& prefix,
                   std::uint64_t start, std::uint8_t bits, const std::atomic<bool>* cancel) {
    try {
        while (state.running()) {
            if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
                state.finish_cancelled();
                return;
            }
            // Chunk k covers start + k * kChunkAttempts onward; all arithmetic wraps at 2^64.
            const std::uint64_t first = start + state.claim_chunk() * kChunkAttempts;
            if (auto hit = kernel.search(prefix, first, kChunkAttempts, bits)) {
                state.add_attempts(*hit - first + 1);
                state.finish_with_hit(*hit);
                return;
            }
            state.add_attempts(kChunkAttempts);
        }
    } catch (...) {
        // An exception that left a thread's function would end the process, so it is stored for
        // the waiting thread to rethrow.
        state.finish_with_error(std::current_exception());
    }
}

const pow::Kernel& kernel_for(const PowSearchOptions& options) {
    if (!options.kernel) return pow::selected_kernel();
    const pow::Kernel* k = pow::kernel(*options.kernel);
    if (k == nullptr) throw std::invalid_argument("this CPU cannot run the requested kernel");
    return *k;
}

}  // namespace

// Whole zero bytes add 8 each and the first other byte adds its own leading zeros: 00 00 1F gives
// 8 + 8 + 3 = 19.
unsigned leading_zero_bits(const Bytes32& hash) {
    unsigned count = 0;
    for (std::uint8_t byte : hash) {
        if (byte != 0) return count + static_cast<unsigned>(std::countl_zero(byte));
        count += 8;
    }
    return count;
}

unsigned proof_of_work_bits(const Bytes32& value) {
    return leading_zero_bits(sha3_256({label_bytes(kProofOfWorkLabel), value}));
}

bool check_pow(const Bytes32& value, std::uint8_t bits) {
    if (bits == 0) return true;
    return proof_of_work_bits(value) >= bits;
}

std::optional<std::uint8_t> parse_pow_bits(const char* text) {
    if (text == nullptr) return std::nullopt;
    return parse_decimal<std::uint8_t>(text);
}

// A variable that is missing or does not parse falls through to the next source; the environment
// is read again on each call.
std::uint8_t pow_difficulty() {
    if (auto bits = bits_from_env("QUORL_POW_BITS")) return *bits;
    return min_pow_difficulty();
}

std::uint8_t min_pow_difficulty() {
    return bits_from_env("QUORL_MIN_POW_BITS").value_or(kDefaultPowBits);
}

std::optional<Bytes32> search_proof_of_work(const pow::Prefix& prefix, std::uint64_t start,
                                            std::uint8_t bits, const std::atomic<bool>* cancel,
                                            const PowProgressCallback& progress,
                                            const PowSearchOptions& options) {
    // Resolved before the zero-bits shortcut, so an unusable kernel request throws even when
    // nothing is searched.
    const pow::Kernel& kernel = kernel_for(options);
    // hardware_concurrency may return 0 when the count is unknown; max keeps at least one worker.
    const unsigned threads =
        options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    if (bits == 0) return candidate(prefix, start);

    SearchState state;
    std::optional<Bytes32> result;
    {
        // search_worker takes no stop token, so the stop request a jthread makes on destruction
        // does not reach it; state has to carry the signal.
        std::vector<std::jthread> workers;
        // Declared after the workers so that it runs first on every exit: the workers must be
        // told to stop before their threads are joined.
        ScopeExit stop_on_exit([&state] { state.finish_cancelled(); });

        workers.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            // The workers hold references to state, kernel and prefix, which outlive them because
            // the threads are joined before this function returns.
            workers.emplace_back(search_worker, std::ref(state), std::cref(kernel),
                                 std::cref(prefix), start, bits, cancel);
        }

        auto last_time = std::chrono::steady_clock::now();
        std::uint64_t last_attempts = 0;
        auto report = [&] {
            const auto now = std::chrono::steady_clock::now();
            const std::uint64_t attempts = state.attempts();
            const double seconds = std::chrono::duration<double>(now - last_time).count();
            PowProgress p;
            p.attempts = attempts;
            p.attempts_per_second =
                seconds > 0 ? static_cast<double>(attempts - last_attempts) / seconds : 0;
            last_time = now;
            last_attempts = attempts;
            if (progress) progress(p);
        };
        while (!state.wait_until(last_time + kProgressInterval)) report();
        state.finish_cancelled();
        // Joining first makes the attempt total final for the last report. It also lets a chunk
        // still running at cancellation record its hit, which is then returned.
        workers.clear();  // joins
        report();
    }
    // An error takes precedence over a hit from another worker.
    if (auto error = state.error()) std::rethrow_exception(error);
    if (auto hit = state.hit()) {
        result = candidate(prefix, *hit);
        // The kernels are tested against the reference digest; a disagreement here is a defect
        // that must not leave the machine as a packet no node accepts.
        if (!check_pow(*result, bits)) {
            throw std::logic_error("proof-of-work kernel " + std::string(kernel.name) +
                                   " disagrees with SHA3-256");
        }
    }
    return result;
}

std::optional<Bytes32> find_proof_of_work(std::uint8_t bits, const std::atomic<bool>* cancel,
                                          const PowProgressCallback& progress) {
    if (bits == 0) return Bytes32{};
    pow::Prefix prefix{};
    std::uint8_t start_bytes[8];
    random_bytes(prefix);
    random_bytes(start_bytes);
    std::uint64_t start = 0;
    for (int i = 7; i >= 0; --i) start = (start << 8) | start_bytes[i];
    return search_proof_of_work(prefix, start, bits, cancel, progress, PowSearchOptions{});
}

boost::asio::awaitable<std::optional<Bytes32>> find_proof_of_work_async(
    std::uint8_t bits, std::shared_ptr<const std::atomic<bool>> cancel,
    PowProgressCallback progress) {
    // The job owns a copy of the shared pointer, so the flag lives as long as the job. With no
    // flag given, get() yields null and the workers skip the check.
    auto job = [bits, cancel, progress = std::move(progress)] {
        return find_proof_of_work(bits, cancel.get(), progress);
    };
    // Awaited from a named local: g++ 12 mishandles temporaries inside co_await.
    auto search = runtime::run_blocking(std::move(job));
    co_return co_await std::move(search);
}

}  // namespace quorl::data
