#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/message.h"
#include "term/frame.h"
#include "tui/app.h"

namespace quorl::tui {

// Pane texts and titles.
inline constexpr std::string_view kTitleText = "Quorl - Decentralized Privacy-Focused Messaging";
inline constexpr std::string_view kNoMessages = "No messages yet...";
inline constexpr std::string_view kNoLogs = "No logs yet...";
inline constexpr std::string_view kAuthorName = "Anonymous";

// Wrapped lines kept between frames, so that a frame costs what is visible plus what changed.
// What it draws is exactly what wrapping every message and log entry afresh would draw: an
// entry is reused only for the same text at the same width.
class DrawCache {
public:
    struct Wrapped {
        std::string text;                 // what was wrapped (the decoded, NUL-trimmed content)
        std::size_t width = 0;
        std::vector<std::string> lines;
    };
    using WrappedPtr = std::shared_ptr<const Wrapped>;

    // Message content wrapped to `width` (lines of message i; the header and blank line are
    // not included). Rebuilt only when the list's version or the width changed.
    struct MessageLayout {
        std::uint64_t version = 0;
        std::size_t width = 0;
        bool valid = false;
        std::vector<WrappedPtr> wrapped;   // per message
        std::vector<std::size_t> offsets;  // first line of each message; back() = total lines
    };
    // Log entries newest first, each wrapped to its own width.
    struct LogLayout {
        std::size_t text_width = 0;
        bool valid = false;
        std::vector<LogEntry> entries;       // the copy the layout was built from
        std::vector<std::size_t> prefix_chars;  // per entry, newest first
        std::vector<WrappedPtr> wrapped;     // per entry, newest first
        std::vector<std::size_t> offsets;    // first line of each entry; back() = total lines
    };

    const MessageLayout& messages(const std::vector<data::Message>& list, std::uint64_t version, std::size_t width);
    const LogLayout& logs(const std::vector<LogEntry>& logs, std::size_t text_width);

private:
    MessageLayout message_layout_;
    std::unordered_map<std::string, WrappedPtr> message_wraps_;  // key: message_id bytes
    LogLayout log_layout_;
    std::unordered_map<std::string, WrappedPtr> log_wraps_;  // key: width, ':', the log message
};

// The content of a message as shown: UTF-8 with invalid sequences as U+FFFD, trailing NULs
// removed.
std::string message_text(const data::Message& message);

// Draws the whole screen: title, Messages, Stats, Logs, input and the help window on top. Sets
// the cursor position in Insert mode. Clamps the two scroll offsets and stores them back.
void draw(term::Frame& frame, App& app, DrawCache& cache);

// The same without keeping anything between frames (tests compare the two).
void draw(term::Frame& frame, App& app);

}  // namespace quorl::tui
