/*
 * Splits the extra-work prefix off a post's text and tells the user what a post costs on this
 * machine. The two halves are independent: parsing is pure string work, while the estimate runs as
 * a detached coroutine that times a search, turns the rate into words and writes them to the
 * shared status under its mutex.
 */
#include "tui/post_work.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>

#include "data/proof_of_work.h"
#include "util/log.h"
#include "util/runtime.h"

namespace quorl::tui {

namespace asio = boost::asio;

namespace {

// Nobody finds 64 bits of work within the sample: the search runs until it is stopped.
constexpr std::uint8_t kUnreachableBits = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Hashes per second on every core, measured by a search stopped after kHashRateSample.
double measure_hash_rate() {
    std::atomic<bool> stop{false};
    std::uint64_t attempts = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        // The jthread joins at the end of this block, so `stop` outlives the timer that writes it.
        std::jthread timer([&stop] {
            std::this_thread::sleep_for(kHashRateSample);
            stop = true;
        });
        data::find_proof_of_work(kUnreachableBits, &stop,
                                 [&attempts](const data::PowProgress& p) { attempts = p.attempts; });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return seconds > 0 ? static_cast<double>(attempts) / seconds : 0;
}

}  // namespace

PostWork parse_post_work(std::string_view argument) {
    PostWork plain{0, argument, false};
    // The size check comes first because argument[1] is read here.
    if (argument.size() < 2 || argument[0] != '+' || !is_digit(argument[1])) return plain;
    std::size_t end = 1;
    unsigned bits = 0;
    while (end < argument.size() && is_digit(argument[end])) {
        // Clamping at 1000 keeps a long digit run from overflowing, and 1000 is still out of range
        // below.
        bits = std::min(bits * 10 + static_cast<unsigned>(argument[end] - '0'), 1000u);
        ++end;
    }
    // "+2" must be a word of its own with text after it: "+2%" or a lone "+2" is text.
    if (end == argument.size() || (argument[end] != ' ' && argument[end] != '\t')) return plain;
    std::size_t text = end;
    while (text < argument.size() && (argument[text] == ' ' || argument[text] == '\t')) ++text;
    if (text == argument.size()) return plain;
    PostWork work;
    // A view into the caller's string, so that string must outlive the result.
    work.text = argument.substr(text);
    if (bits == 0 || bits > kMaxExtraPostBits) {
        work.out_of_range = true;
        return work;
    }
    work.extra_bits = static_cast<std::uint8_t>(bits);
    return work;
}

std::string describe_post_cost(double hashes_per_second, unsigned bits) {
    if (hashes_per_second <= 0) return fmt::format("unknown cost at {} bits", bits);
    // Expected attempts are 2^bits: 24 bits is 16,777,216, which at 50,000,000 hashes per second
    // gives "about 0.3 s".
    const double seconds = std::ldexp(1.0, static_cast<int>(bits)) / hashes_per_second;
    if (seconds < 10) return fmt::format("about {:.1f} s at {} bits", seconds, bits);
    if (seconds < 600) return fmt::format("about {:.0f} s at {} bits", seconds, bits);
    if (seconds < 36000) return fmt::format("about {:.0f} min at {} bits", seconds / 60, bits);
    return fmt::format("about {:.0f} h at {} bits", seconds / 3600, bits);
}

void spawn_post_cost_estimate(asio::any_io_executor executor, std::shared_ptr<StatusText> status) {
    auto estimate = [status]() -> asio::awaitable<void> {
        double rate = 0;
        try {
            // The search blocks for the whole sample, so it runs off the executor that drives this
            // coroutine.
            auto sample = runtime::run_blocking(measure_hash_rate);
            rate = co_await std::move(sample);
        } catch (const std::exception& e) {
            log::target(log::kClientEvents).warn("Could not measure the proof-of-work speed: {}", e.what());
            co_return;
        }
        const std::uint8_t bits = data::pow_difficulty();
        std::string ready = fmt::format("Ready: a post costs {} (post +N text adds N bits, each doubling it)",
                                        describe_post_cost(rate, bits));
        log::target(log::kClientEvents).info("Proof of work: {:.0f} hashes per second, a post {}", rate,
                                             describe_post_cost(rate, bits));
        std::unique_lock lock(status->mutex);
        // Compare before `ready` is replaced: only a status still showing the old resting text is
        // changed. One lock covers both writes.
        if (status->text == status->ready) status->text = ready;
        status->ready = std::move(ready);
    };
    // Passing the lambda itself, not its result, lets co_spawn keep the captured `status` alive
    // until the coroutine ends.
    asio::co_spawn(executor, std::move(estimate), asio::detached);
}

}  // namespace quorl::tui
