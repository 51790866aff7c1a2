/*
 * Wraps messages and log entries to the pane width and keeps the results, so that an unchanged
 * entry is neither counted nor built again. messages() rebuilds the message layout, taking over
 * entries from the previous one, and then turns a share of the estimates into exact counts.
 * count_from(), count_tail() and count_all() work on the layout that messages() left, so it has to
 * run first. New counts move the line offsets, and recomputing those gives the layout a new
 * generation. logs() works apart from this, counting its entries at once and finding kept wraps by
 * width and text.
 */
#include "tui/draw_cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "term/char_width.h"
#include "term/wrap.h"
#include "util/utf8.h"

namespace quorl::tui {

namespace {

// Eight bytes at a time: every message of the list passes here on a frame with nothing kept.
std::uint64_t word_at(const char* p) {
    // memcpy reads the word at any alignment and within the aliasing rules. The result is only
    // compared with zero, so byte order does not matter.
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Returns a view into `content`, usable only while that array lives. With "hi" and NULs after it,
// the word loop goes from 512 down to 8, stops at the word holding "hi", and the byte loop ends at
// 2. A NUL in front of other text stays.
std::string_view trimmed_content(const std::array<std::uint8_t, data::kContentBytes>& content) {
    static_assert(data::kContentBytes % 8 == 0);
    const char* bytes = reinterpret_cast<const char*>(content.data());
    // The trailing NULs go before decoding: a NUL is never part of a sequence, so the result is
    // the same, and most of a 512-byte content is padding.
    std::size_t end = content.size();
    while (end >= 8 && word_at(bytes + end - 8) == 0) end -= 8;
    while (end > 0 && bytes[end - 1] == '\0') --end;
    return {bytes, end};
}

// Lines of the content as shown, counted without decoding valid text.
std::size_t count_content_lines(const std::array<std::uint8_t, data::kContentBytes>& content, std::size_t width) {
    // Each path below has to give the number of lines that wrapping content_text() would, because
    // line_count() may use either. Tabs and invalid sequences change the text that is shown, so
    // these contents are converted before counting.
    const std::string_view bytes = trimmed_content(content);
    if (bytes.find('\t') != std::string_view::npos) return term::count_wrapped_lines(content_text(content), width);
    if (is_ascii(bytes) || !utf8_error(bytes)) return term::count_wrapped_lines(bytes, width);
    return term::count_wrapped_lines(to_valid_utf8(bytes), width);
}

// Shared by all caches of the process. It starts at 1, so no computed layout has the generation 0
// of a new MessageLayout.
std::atomic<std::uint64_t> next_layout_generation{1};

}  // namespace

// Fills the mutable count_ without a lock. An empty `text` marks a message; a log entry with empty
// text takes that path too, and its zeroed content trims to the same empty text.
std::size_t DrawCache::Wrapped::line_count() const {
    if (!count_) {
        if (lines_) {
            count_ = lines_->size();
        } else {
            count_ = text.empty() ? count_content_lines(content, width) : term::count_wrapped_lines(text, width);
        }
    }
    return *count_;
}

// Does not set count_: an entry drawn before it was counted still reads as uncounted, in step with
// the layout's `uncounted` tally.
const std::vector<std::string>& DrawCache::Wrapped::lines() const {
    if (!lines_) lines_ = term::wrap_optimal_fit(text.empty() ? content_text(content) : text, width);
    return *lines_;
}

std::string content_text(const std::array<std::uint8_t, data::kContentBytes>& content) {
    const std::string_view bytes = trimmed_content(content);
    if (bytes.find('\t') != std::string_view::npos) return term::expand_tabs(to_valid_utf8(bytes));
    return to_valid_utf8(bytes);
}

std::string message_text(const data::Message& message) { return content_text(message.content); }

const DrawCache::MessageLayout& DrawCache::messages(const std::vector<data::Message>& list, std::uint64_t version,
                                                     std::size_t width) {
    auto& layout = message_layout_;
    // An unchanged list still gets its share of counting, so the remaining estimates become exact
    // over the following frames.
    if (layout.valid && layout.version == version && layout.width == width) return with_share_counted();

    // What the previous layout holds is kept for the same identifier, raw content and width.
    // Lists change by messages leaving at the front and arriving at the end, so the previous
    // entries are met in order; a lookup table is built only when they are not.
    std::vector<WrappedPtr> previous;
    // At another width `previous` stays empty and every entry is made afresh.
    if (layout.valid && layout.width == width) previous = std::move(layout.wrapped);
    std::unordered_map<data::Bytes32, const WrappedPtr*, IdHash> by_id;
    std::size_t next = 0;
    // The result points into `previous`, which must not change while the list is rebuilt. If it
    // holds A, B, C, D and the list is now C, D, E, then C is found at index 2, D at index 3, and
    // E falls through to the table, which is built once per rebuild.
    auto find_previous = [&](const data::Bytes32& id) -> const WrappedPtr* {
        constexpr std::size_t kLookAhead = 64;
        for (std::size_t j = next; j < previous.size() && j < next + kLookAhead; ++j) {
            if (previous[j]->message_id == id) {
                next = j + 1;
                return &previous[j];
            }
        }
        if (previous.empty()) return nullptr;
        if (by_id.empty()) {
            by_id.reserve(previous.size());
            for (const auto& entry : previous) by_id.emplace(entry->message_id, &entry);
        }
        auto found = by_id.find(id);
        return found == by_id.end() ? nullptr : found->second;
    };

    layout.wrapped.clear();
    layout.wrapped.reserve(list.size());
    layout.uncounted = 0;
    for (const auto& message : list) {
        WrappedPtr wrapped;
        if (const WrappedPtr* kept = find_previous(message.message_id); kept && (*kept)->content == message.content) {
            // Copied, not moved: filling the table reads the identifier of every previous entry,
            // and a moved pointer would be null there.
            wrapped = *kept;
        } else {
            auto fresh = std::make_shared<Wrapped>();
            fresh->message_id = message.message_id;
            fresh->content = message.content;
            fresh->width = width;
            // Also the cost charged against the counting budget. For the estimate, 200 bytes at
            // width 80 give (200 + 79) / 80 = 3 lines; empty content or width 0 gives 1.
            fresh->bytes = trimmed_content(message.content).size();
            // A guess until counted: one line per `width` bytes.
            fresh->estimate = width == 0 ? 1 : std::max<std::size_t>(1, (fresh->bytes + width - 1) / width);
            wrapped = std::move(fresh);
        }
        if (!wrapped->counted()) ++layout.uncounted;
        layout.wrapped.push_back(std::move(wrapped));
    }
    layout.version = version;
    layout.width = width;
    layout.valid = true;
    recompute_offsets();
    return with_share_counted();
}

const DrawCache::MessageLayout& DrawCache::with_share_counted() {
    auto& layout = message_layout_;
    if (layout.uncounted == 0) return layout;
    // The newest first: readers mostly stay near the end.
    std::size_t spent = 0;
    // The budget is tested before each entry, so the last one counted may pass it by its own size.
    // Entries already counted cost nothing.
    for (std::size_t i = layout.wrapped.size(); i-- > 0 && spent < kCountBytesPerFrame;) {
        const Wrapped& wrapped = *layout.wrapped[i];
        if (wrapped.counted()) continue;
        wrapped.line_count();
        spent += wrapped.bytes;
        --layout.uncounted;
    }
    if (spent > 0) recompute_offsets();
    return layout;
}

// Leaves one offset more than there are messages. Two messages of 1 and 3 lines give 0, 3 and 8.
void DrawCache::recompute_offsets() {
    auto& layout = message_layout_;
    layout.offsets.clear();
    layout.offsets.reserve(layout.wrapped.size() + 1);
    std::size_t total = 0;
    for (const auto& wrapped : layout.wrapped) {
        layout.offsets.push_back(total);
        total += wrapped->lines_so_far() + 2;  // header line, content, blank line
    }
    layout.offsets.push_back(total);
    // Relaxed order is enough, since only the uniqueness of the number matters.
    layout.generation = next_layout_generation.fetch_add(1, std::memory_order_relaxed);
}

// Leaves the offsets as they were: the caller recomputes them once, after its whole loop.
bool DrawCache::count_message(std::size_t i) {
    const Wrapped& wrapped = *message_layout_.wrapped[i];
    if (wrapped.counted()) return false;
    wrapped.line_count();
    --message_layout_.uncounted;
    return true;
}

bool DrawCache::count_from(std::size_t first, std::size_t view) {
    auto& layout = message_layout_;
    if (layout.uncounted == 0 || layout.wrapped.empty()) return false;
    auto at = std::upper_bound(layout.offsets.begin(), layout.offsets.end(), first);
    std::size_t i = static_cast<std::size_t>(at - layout.offsets.begin());
    i = std::min(i == 0 ? 0 : i - 1, layout.wrapped.size() - 1);
    std::size_t line = layout.offsets[i];
    bool changed = false;
    for (; i < layout.wrapped.size() && line < first + view; ++i) {
        changed |= count_message(i);
        // Uses the count just made, not the old offsets, so the loop goes on until the view is
        // full by exact numbers.
        line += layout.wrapped[i]->lines_so_far() + 2;
    }
    if (changed) recompute_offsets();
    return changed;
}

bool DrawCache::count_tail(std::size_t view) {
    auto& layout = message_layout_;
    if (layout.uncounted == 0) return false;
    std::size_t lines = 0;
    bool changed = false;
    for (std::size_t i = layout.wrapped.size(); i-- > 0 && lines < view;) {
        changed |= count_message(i);
        lines += layout.wrapped[i]->lines_so_far() + 2;
    }
    if (changed) recompute_offsets();
    return changed;
}

void DrawCache::count_all() {
    auto& layout = message_layout_;
    if (layout.uncounted == 0) return;
    for (const auto& wrapped : layout.wrapped) wrapped->line_count();
    layout.uncounted = 0;
    recompute_offsets();
}

std::size_t log_wrap_width(std::size_t text_width) {
    // The comparison keeps the unsigned subtraction from wrapping round: 80 gives 78, while 2
    // gives 0.
    return text_width > kLogContinuationIndent ? text_width - kLogContinuationIndent : 0;
}

// The result is empty or ends in a space; logs() relies on that when it takes one off the size.
std::string log_line_head(const LogEntry& entry, std::size_t wrap_width) {
    std::string level = "[" + entry.level + "] ";
    if (!entry.time.empty()) {
        std::string full = entry.time + " " + level;
        if (term::text_width(full) <= wrap_width) return full;
    }
    if (term::text_width(level) <= wrap_width) return level;
    return {};
}

const DrawCache::LogLayout& DrawCache::logs(const std::vector<LogEntry>& logs, std::size_t text_width) {
    auto& layout = log_layout_;
    // Logs carry no version, so the entries themselves are compared with the copy.
    if (layout.valid && layout.text_width == text_width && layout.entries == logs) return layout;

    // Becomes log_wraps_ at the end, so wraps of entries that have left the logs are dropped.
    std::unordered_map<std::string, WrappedPtr> kept;
    kept.reserve(logs.size());
    layout.prefix_columns.clear();
    layout.wrapped.clear();
    layout.offsets.clear();
    std::size_t total = 0;
    const std::size_t width = log_wrap_width(text_width);
    for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
        // The head is wrapped as a placeholder word in front of the message, so that the first
        // line keeps room for it and the rest of the entry uses the whole width.
        const std::string head = log_line_head(*it, width);
        // The trailing space is left out here and added before the message. "[INFO] " has 7 bytes
        // and gives six x and a space. Being one word no wider than the line, the placeholder is
        // not split between time and level.
        const std::size_t placeholder = head.empty() ? 0 : head.size() - 1;
        std::string text(placeholder, 'x');
        if (placeholder > 0 && !it->message.empty()) text += ' ';
        text += it->message;
        // The placeholder hides time and level, so entries with the same message and heads of
        // equal length share one Wrapped.
        std::string key = std::to_string(width);
        key += ':';
        key += text;
        WrappedPtr wrapped;
        // `kept` comes first, for repeats within this build, then the wraps of the previous one.
        for (auto* map : {&kept, &log_wraps_}) {
            auto found = map->find(key);
            if (found != map->end()) {
                wrapped = found->second;
                break;
            }
        }
        if (!wrapped) {
            auto fresh = std::make_shared<Wrapped>();
            fresh->text = text.find('\t') == std::string::npos ? std::move(text) : term::expand_tabs(text);
            fresh->width = width;
            fresh->bytes = fresh->text.size();
            fresh->line_count();  // at most a thousand short entries: all counted at once
            wrapped = std::move(fresh);
        }
        kept.try_emplace(std::move(key), wrapped);
        layout.prefix_columns.push_back(placeholder);
        layout.offsets.push_back(total);
        total += wrapped->line_count();
        layout.wrapped.push_back(std::move(wrapped));
    }
    layout.offsets.push_back(total);
    log_wraps_ = std::move(kept);
    layout.entries = logs;
    layout.text_width = text_width;
    layout.valid = true;
    return layout;
}

}  // namespace quorl::tui
