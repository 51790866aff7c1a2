/*
 * Reads figures about another process from Linux's /proc. Each function returns nothing when the
 * process's entry cannot be opened, so a caller can tell a missing process from a figure of zero.
 */
#include "integration/support/proc_stats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorl::testing {

namespace fs = std::filesystem;

std::optional<std::size_t> open_descriptor_count(pid_t pid) {
    std::error_code ec;
    fs::directory_iterator entries(fs::path("/proc") / std::to_string(pid) / "fd", ec);
    if (ec) return std::nullopt;
    std::size_t count = 0;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        ++count;
    }
    return count;
}

std::optional<std::chrono::milliseconds> cpu_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The command name sits in parentheses and may hold spaces: count fields after its end.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // The text after the parenthesis starts at field 3, the process state.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) {
        if (!(fields >> field)) return std::nullopt;
    }
    long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return std::nullopt;
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return std::nullopt;
    // Multiplies before dividing to keep fractions of a second: 7 ticks at 100 per second give 70
    // ms, not 0.
    return std::chrono::milliseconds((utime + stime) * 1000 / ticks_per_second);
}

std::optional<std::size_t> open_files_soft_limit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        // The label holds spaces itself, so it is cut off by length; the soft limit is the first
        // value after it.
        std::istringstream values(line.substr(std::string("Max open files").size()));
        std::size_t soft = 0;
        // A limit of "unlimited" does not parse as a number and gives nothing.
        if (values >> soft) return soft;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace quorl::testing
