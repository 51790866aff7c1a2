#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tui/app.h"

namespace quorl::tui {

// A post may carry this many bits of work above the client's difficulty at most: each bit
// doubles the search (8 bits: 256 times) and keeps the post one day longer under a node's cap.
inline constexpr std::uint8_t kMaxExtraPostBits = 8;
// How long the background measurement of this machine's hash rate searches.
inline constexpr std::chrono::milliseconds kHashRateSample{500};

// What the log and the status say when `post +N` asks for more than kMaxExtraPostBits.
inline constexpr const char* kExtraWorkRange = "Extra work is +1 to +{} bits: post +N text";

// The argument of `post` split into a leading "+N" (N decimal digits) and the text after it.
// No such word, or nothing after it, is plain text with no extra work.
struct PostWork {
    std::uint8_t extra_bits = 0;
    std::string_view text;
    bool out_of_range = false;  // "+N" with N 0 or over kMaxExtraPostBits
};
PostWork parse_post_work(std::string_view argument);

// "about 0.3 s at 24 bits": the expected search time of one post at `bits`, at `hashes_per_second`.
std::string describe_post_cost(double hashes_per_second, unsigned bits);

// Searches for kHashRateSample on the blocking pool, then makes the status's resting text
// (StatusText::ready) say what a post costs at the client's difficulty, and shows it unless the
// status says something else by then.
void spawn_post_cost_estimate(boost::asio::any_io_executor executor, std::shared_ptr<StatusText> status);

}  // namespace quorl::tui
