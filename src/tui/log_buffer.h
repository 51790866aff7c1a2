#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorl::tui {

// Entries the log buffer keeps; each append beyond it drops the oldest.
inline constexpr std::size_t kMaxLogEntries = 1000;
// Bytes of level, target and message the buffer holds at most, whatever the entries' number:
// each append beyond it drops the oldest entries too. Entries are bounded on their way in
// (kMaxLogMessageBytes), so this keeps the buffer, and the tick's copy of it, small.
inline constexpr std::size_t kMaxLogBufferBytes = 256 * 1024;

// One captured log event.
struct LogEntry {
    LogEntry() = default;
    LogEntry(std::string level_name, std::string target_name, std::string text, std::string when = {})
        : level(std::move(level_name)), target(std::move(target_name)), message(std::move(text)), time(std::move(when)) {}

    std::string level;    // "ERROR", "WARN" or "INFO"
    std::string target;   // the logger's name, e.g. "quorl::it::client::events"
    std::string message;  // the formatted text, surrounding double quotes removed
    std::string time;     // "HH:MM:SS", local time of the event; empty when unknown
    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// The newest kMaxLogEntries log entries, oldest first. Both sides only ever try the lock, so
// neither the logging threads nor the screen wait on each other.
class LogBuffer {
public:
    // Appends unless the lock is busy; false when the entry was dropped.
    bool try_append(LogEntry entry);
    // A copy of all entries in order, or false (and `out` untouched) when a writer holds the lock.
    bool try_copy(std::vector<LogEntry>& out) const;
    // try_copy, only when something was appended since the copy that set `seen` (or `out` no
    // longer has the buffer's length, as after a clear): a quiet tick copies nothing.
    bool try_copy_changed(std::vector<LogEntry>& out, std::uint64_t& seen) const;
    // Bytes the entries take (level, target and message).
    std::size_t bytes() const;

    // Blocking variants for tests and tools.
    std::vector<LogEntry> snapshot() const;
    // Holds the write lock while alive (tests use it to show a busy buffer).
    std::unique_lock<std::shared_mutex> lock_for_writing() { return std::unique_lock(mutex_); }
    std::shared_lock<std::shared_mutex> lock_for_reading() const { return std::shared_lock(mutex_); }

private:
    mutable std::shared_mutex mutex_;
    std::deque<LogEntry> entries_;
    std::size_t bytes_ = 0;
    std::uint64_t generation_ = 0;  // appends so far
};

using SharedLogBuffer = std::shared_ptr<LogBuffer>;

}  // namespace quorl::tui
