/*
 * Keeps recent log entries in a deque bounded by count and bytes, shared by writers and readers
 * through one mutex. An append bumps a generation number, which readers compare with the one they
 * last copied.
 */
#include "tui/log_buffer.h"

#include <mutex>

namespace quorl::tui {

namespace {

std::size_t entry_bytes(const LogEntry& entry) {
    return entry.level.size() + entry.target.size() + entry.message.size();
}

}  // namespace

bool LogBuffer::try_append(LogEntry entry) {
    // Any reader holding the shared lock also makes this fail, and the entry is then lost.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    // Counted before the move below, which may empty the strings.
    bytes_ += entry_bytes(entry);
    entries_.push_back(std::move(entry));
    ++generation_;
    while (!entries_.empty() && (entries_.size() > kMaxLogEntries || bytes_ > kMaxLogBufferBytes)) {
        bytes_ -= entry_bytes(entries_.front());
        entries_.pop_front();
    }
    return true;
}

bool LogBuffer::try_copy_changed(std::vector<LogEntry>& out, std::uint64_t& seen) const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    // Length alone is not enough: a full buffer stays at 1000 entries while its contents change.
    if (seen == generation_ && out.size() == entries_.size()) return false;
    out.assign(entries_.begin(), entries_.end());
    seen = generation_;
    return true;
}

std::size_t LogBuffer::bytes() const {
    std::shared_lock lock(mutex_);
    return bytes_;
}

bool LogBuffer::try_copy(std::vector<LogEntry>& out) const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    out.assign(entries_.begin(), entries_.end());
    return true;
}

std::vector<LogEntry> LogBuffer::snapshot() const {
    std::shared_lock lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

}  // namespace quorl::tui
