/*
 * Formats times as local hours, minutes and seconds; Unix timestamps pass a range check first and
 * then take the same path.
 */
#include "tui/clock_text.h"

#include <ctime>
#include <limits>

namespace quorl::tui {

std::string clock_time(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    // A time the C library cannot convert yields an empty string, as an out-of-range timestamp
    // does below.
    if (::localtime_r(&seconds, &local) == nullptr) return {};
    char text[16];
    const std::size_t n = std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return std::string(text, n);
}

std::string clock_time_of(std::uint64_t unix_seconds) {
    // A timestamp beyond time_t (another client's, possibly hostile) shows no time.
    if (unix_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) * 1024) return {};
    return clock_time(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(unix_seconds)));
}

}  // namespace quorl::tui
