#pragma once

#include <chrono>
#include <cstdint>

namespace quorl {

// Now, in seconds since the Unix epoch, on the system clock.
inline std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace quorl
