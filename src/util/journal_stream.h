#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorl::log {

// The stream systemd connected to the journal, as it names it in JOURNAL_STREAM: "DEV:INODE",
// the st_dev and st_ino of that stream in decimal.
struct JournalStreamId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const JournalStreamId&) const = default;
};

// Parses "DEV:INODE": two runs of ASCII digits that fit 64 bits, one colon, nothing else.
std::optional<JournalStreamId> parse_journal_stream(std::string_view text);

// Whether descriptor `fd` is the stream `journal_stream` names (the variable's value, null when it
// is unset). False for a malformed value or a descriptor fstat() cannot read.
bool is_journal_stream(const char* journal_stream, int fd);

// Whether standard error is the journal: JOURNAL_STREAM names descriptor 2. A process that only
// inherited the variable while its standard error went elsewhere does not match.
bool stderr_is_journal();

}  // namespace quorl::log
