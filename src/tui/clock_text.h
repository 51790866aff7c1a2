#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorl::tui {

// "HH:MM:SS" in local time: when a log event happened, or when a message was written.
std::string clock_time(std::chrono::system_clock::time_point when);
std::string clock_time_of(std::uint64_t unix_seconds);

}  // namespace quorl::tui
