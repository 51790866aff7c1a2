/*
 * Tells whether a descriptor is the stream named in a text by comparing the device and inode
 * numbers in it with those fstat reports. A missing variable, a malformed text or a failed fstat
 * all end in false.
 */
#include "util/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "util/decimal.h"

namespace quorl::log {

namespace {

// Only the first character is tested here; later characters and overflow are left to
// parse_decimal.
std::optional<std::uint64_t> digits_only(std::string_view text) {
    // parse_decimal takes a leading "+", which systemd never writes.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    return parse_decimal<std::uint64_t>(text);
}

}  // namespace

std::optional<JournalStreamId> parse_journal_stream(std::string_view text) {
    // The split is at the first colon. A second one falls into the inode part and fails as a
    // non-digit, so "8:12:3" is refused.
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto device = digits_only(text.substr(0, colon));
    auto inode = digits_only(text.substr(colon + 1));
    if (!device || !inode) return std::nullopt;
    return JournalStreamId{*device, *inode};
}

bool is_journal_stream(const char* journal_stream, int fd) {
    if (journal_stream == nullptr) return false;
    auto named = parse_journal_stream(journal_stream);
    if (!named) return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    return *named == JournalStreamId{static_cast<std::uint64_t>(status.st_dev),
                                     static_cast<std::uint64_t>(status.st_ino)};
}

bool stderr_is_journal() { return is_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO); }

}  // namespace quorl::log
