#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.h"

namespace quorl::tor {

// Longest control-protocol line accepted from tor, and the largest reply (lines plus data).
inline constexpr std::size_t kMaxControlLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxControlReplyBytes = 1024 * 1024;

// One line of a control reply: "250-ServiceID=abc" has text "ServiceID=abc". A "250+" line
// carries a data block, dot-unstuffed, one entry per line.
struct ControlReplyLine {
    std::string text;
    std::vector<std::string> data;
};

// A complete control reply: synchronous (2xx, 4xx, 5xx) or an asynchronous event (6xx).
struct ControlReply {
    int status = 0;
    std::vector<ControlReplyLine> lines;

    bool ok() const { return status >= 200 && status < 300; }
    bool is_event() const { return status >= 600 && status < 700; }
    // "552 Unrecognized key", with several lines joined by "; ": the text used in error values.
    std::string describe() const;
};

// Splits a byte stream from tor's control socket into replies. Pure, so it can be fuzzed.
// After an error the reader stays failed.
class ControlReplyReader {
public:
    // Consumes bytes; returns the replies completed by them, or a protocol error.
    Expected<std::vector<ControlReply>> feed(std::string_view bytes);

private:
    Expected<bool> take_line(std::string_view line, std::vector<ControlReply>& done);

    std::string pending_;          // bytes of an unfinished line
    ControlReply current_;         // reply being assembled
    std::size_t current_bytes_ = 0;
    bool in_data_ = false;         // inside a "+" data block
    std::optional<std::string> failure_;
};

// A reply line split into words and KEY=VALUE pairs; a quoted value is unescaped.
// `AUTH METHODS=COOKIE COOKIEFILE="/x/cookie"` gives {"AUTH",""}, {"METHODS","COOKIE"}, ...
// Words without "=" have an empty value. A malformed quoted string is an error.
using ControlKeywords = std::vector<std::pair<std::string, std::string>>;
Expected<ControlKeywords> parse_control_keywords(std::string_view line);

// The value of the first pair named `key`, if any.
std::optional<std::string> find_keyword(const ControlKeywords& keywords, std::string_view key);

// A control-protocol quoted string for commands: "abc" with \ and " escaped.
std::string control_quote(std::string_view text);

}  // namespace quorl::tor
