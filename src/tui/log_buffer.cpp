#include "tui/log_buffer.h"

#include <mutex>

namespace quorl::tui {

bool LogBuffer::try_append(LogEntry entry) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    entries_.push_back(std::move(entry));
    if (entries_.size() > kMaxLogEntries) entries_.pop_front();
    return true;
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
