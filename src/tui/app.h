#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/log_buffer.h"
#include "util/inert_text.h"
#include "tui/message_list.h"
#include "tui/own_posts.h"

namespace quorl::tui {

// Key interpretation: Normal keys are commands, Insert keys edit the input line.
enum class InputMode { Normal, Insert };

// The pane the scroll keys act on; Input means none.
enum class Focus { Input, Messages, Logs };

// A scroll offset asking for the last screenful; the drawing clamps and stores it back.
inline constexpr std::size_t kScrollEnd = std::numeric_limits<std::size_t>::max();

// The "Node: " line before the first sync answered.
inline constexpr std::string_view kNoNodeYet = "none yet";

// The status text shown in the Stats pane, behind a lock that the drawing only tries.
struct StatusText {
    StatusText() = default;
    explicit StatusText(std::string initial) : text(std::move(initial)) {}

    mutable std::shared_mutex mutex;
    std::string text = "Ready";
    // What the status returns to after a post; the cost estimate adds what a post costs.
    std::string ready = "Ready";

    // Outside text may be part of it: it is made inert and bounded here.
    void set(std::string_view value) {
        std::string safe = inert_text(value, kMaxLogMessageBytes);
        std::unique_lock lock(mutex);
        text = std::move(safe);
    }
};

// The state of one run of the terminal client, owned by the event loop. The drawing code
// writes back the clamped scroll offsets; everything else changes only through the keys.
struct App {
    std::string input;        // UTF-8; may hold line feeds
    std::size_t cursor = 0;   // byte offset into `input`, always on a character boundary
    std::vector<LogEntry> logs;  // display copy of the log buffer, refreshed every tick
    SharedMessages messages = std::make_shared<MessageList>();
    std::shared_ptr<std::atomic<std::uint32_t>> tor_clients = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<std::atomic<std::uint32_t>> receiving = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> unread = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<StatusText> status = std::make_shared<StatusText>();
    // The node the client syncs with, shown as "Node: " (set by the sync task).
    std::shared_ptr<StatusText> node = std::make_shared<StatusText>(std::string(kNoNodeYet));
    // This run's posts, marked in the Messages pane.
    SharedOwnPosts own_posts = std::make_shared<OwnPosts>();
    // A hint shown in the input box's title until the next key (a command it did not know).
    std::string input_hint;
    // A note about the post being handed over (it was cut), kept in the status while it is sent
    // and after; the post command sets it, the hand-over takes it.
    std::string post_note;
    std::size_t messages_scroll = 0;  // first visible line of the Messages pane
    // The Messages pane shows its last lines, new messages included, until the reader scrolls
    // up; reaching the end again (End, Down) follows again.
    bool messages_follow = true;
    // Scrolled up, the reading position is a line of a message, not a line number: when
    // messages leave the front of the list or the width changes, the view stays on the same
    // text. Recorded by the drawing at every frame.
    struct MessagesAnchor {
        data::Bytes32 message_id{};
        std::size_t line = 0;         // line of that message at the top of the pane
        std::size_t scroll = 0;       // messages_scroll when recorded (keys move it since)
        std::uint64_t generation = 0;  // of the drawing's line layout then
    };
    std::optional<MessagesAnchor> messages_anchor;
    std::size_t logs_scroll = 0;      // first visible line of the Logs pane
    InputMode mode = InputMode::Normal;
    bool show_help = false;
    Focus focus = Focus::Input;
    SharedLogBuffer log_buffer = std::make_shared<LogBuffer>();
};

// Empties the message list and the display copy of the logs and scrolls both panes to the top.
// The shared log buffer is left alone, so the next tick copies the entries back.
inline void clear_action(App& app) {
    app.messages->clear();
    app.logs.clear();
    app.messages_scroll = 0;
    app.messages_follow = true;  // the reloaded list is followed again
    app.messages_anchor.reset();
    app.logs_scroll = 0;
}

}  // namespace quorl::tui
