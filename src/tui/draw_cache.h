#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/message.h"
#include "tui/log_buffer.h"

namespace quorl::tui {

// Wrapped lines kept between frames, so that a frame costs what is visible plus what changed.
// What it draws is exactly what wrapping every message and log entry afresh would draw: an
// entry is reused only for the same text at the same width. A message out of view is not
// even counted at first: it holds an estimate of its lines, and each frame counts a bounded
// share of the rest (newest first) until every count is exact. So a frame with nothing kept
// (the first, or after a resize) costs what is visible plus that share, whatever the length
// of the list; only the scrollbar and the line numbers of the scroll offset lean on the
// estimates meanwhile, and the reading position is kept on its message when they change.
class DrawCache {
public:
    struct Wrapped {
        data::Bytes32 message_id{};                                // messages: the identifier
        std::array<std::uint8_t, data::kContentBytes> content{};  // messages: the raw content
        std::string text;  // log entries: the message (messages decode `content` when drawn)
        std::size_t width = 0;
        std::size_t bytes = 0;     // of the text as kept: what counting it costs
        std::size_t estimate = 1;  // lines expected before counting

        bool counted() const { return count_.has_value(); }
        // The lines, counted (without building them) at the first call.
        std::size_t line_count() const;
        // The count when known, else the estimate.
        std::size_t lines_so_far() const { return count_ ? *count_ : estimate; }
        // The lines, built at the first call.
        const std::vector<std::string>& lines() const;

    private:
        mutable std::optional<std::size_t> count_;
        mutable std::optional<std::vector<std::string>> lines_;
    };
    using WrappedPtr = std::shared_ptr<const Wrapped>;

    // Message content wrapped to `width` (lines of message i; the header and blank line are
    // not included).
    struct MessageLayout {
        std::uint64_t version = 0;
        std::size_t width = 0;
        bool valid = false;
        // Changes whenever `offsets` change, unique in the process: a reading position taken
        // under one generation is mapped again under another.
        std::uint64_t generation = 0;
        std::size_t uncounted = 0;         // messages whose lines are still an estimate
        std::vector<WrappedPtr> wrapped;   // per message
        std::vector<std::size_t> offsets;  // first line of each message; back() = total lines
    };
    // Log entries newest first, each wrapped to its own width.
    struct LogLayout {
        std::size_t text_width = 0;
        bool valid = false;
        std::vector<LogEntry> entries;       // the copy the layout was built from
        std::vector<std::size_t> prefix_columns;  // per entry, newest first: the head's placeholder
        std::vector<WrappedPtr> wrapped;     // per entry, newest first
        std::vector<std::size_t> offsets;    // first line of each entry; back() = total lines
    };

    // Bytes of message text counted per frame beyond what is in view: about 3 ms of a tick.
    static constexpr std::size_t kCountBytesPerFrame = 96 * 1024;

    // The layout of `list` for this frame, with this frame's share of counting done. Rebuilt
    // only when the list's version or the width changed.
    const MessageLayout& messages(const std::vector<data::Message>& list, std::uint64_t version, std::size_t width);
    // Counts the messages that lines [first, first + view) fall in, from the one holding
    // `first` on; the offsets before it do not change. Returns whether any count was new.
    bool count_from(std::size_t first, std::size_t view);
    // Counts the newest messages until they fill `view` lines, so that the last screenful is exact.
    bool count_tail(std::size_t view);
    // Counts every message (a layout to compare with wrapping everything afresh).
    void count_all();
    const LogLayout& logs(const std::vector<LogEntry>& logs, std::size_t text_width);

private:
    void recompute_offsets();
    // Counts message i's lines unless they are; true when this counted them.
    bool count_message(std::size_t i);
    const MessageLayout& with_share_counted();

    MessageLayout message_layout_;
    struct IdHash {
        std::size_t operator()(const data::Bytes32& id) const noexcept {
            std::size_t h = 0;
            for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | id[i];
            return h;
        }
    };
    LogLayout log_layout_;
    std::unordered_map<std::string, WrappedPtr> log_wraps_;  // key: width, ':', the log message
};

// Lines after the first of a log entry are indented this much, so that entries stand apart.
inline constexpr std::size_t kLogContinuationIndent = 2;

// The width log entries are wrapped to in a pane of `text_width`: the first line holds the head
// and the start of the message, later lines the indent and the rest.
std::size_t log_wrap_width(std::size_t text_width);

// The head of a log entry's first line: "HH:MM:SS [LEVEL] ", or "[LEVEL] " when the time does not
// fit in `wrap_width`, or nothing in a pane narrower still. The log's target is not shown: it
// would take most of a narrow pane, and the message says what happened.
std::string log_line_head(const LogEntry& entry, std::size_t wrap_width);

// The content of a message as shown: UTF-8 with invalid sequences as U+FFFD, trailing NULs
// removed, tabs expanded to spaces.
std::string message_text(const data::Message& message);
std::string content_text(const std::array<std::uint8_t, data::kContentBytes>& content);

}  // namespace quorl::tui
