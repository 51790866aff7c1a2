#include <algorithm>

#include "util/utf8.h"
#include "term/wrap.h"
#include "tui/draw.h"

namespace quorl::tui {

namespace {

DrawCache::WrappedPtr wrap_fresh(std::string text, std::size_t width) {
    auto wrapped = std::make_shared<DrawCache::Wrapped>();
    wrapped->lines = term::wrap_optimal_fit(text, width);
    wrapped->text = std::move(text);
    wrapped->width = width;
    return wrapped;
}

std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        if (!is_utf8_continuation(c)) ++n;
    }
    return n;
}

}  // namespace

std::string message_text(const data::Message& message) {
    std::string_view bytes(reinterpret_cast<const char*>(message.content.data()), message.content.size());
    // The trailing NULs go before decoding: a NUL is never part of a sequence, so the result is
    // the same, and most of a 512-byte content is padding.
    const auto last = bytes.find_last_not_of('\0');
    return to_valid_utf8(last == std::string_view::npos ? std::string_view{} : bytes.substr(0, last + 1));
}

const DrawCache::MessageLayout& DrawCache::messages(const std::vector<data::Message>& list, std::uint64_t version,
                                                     std::size_t width) {
    auto& layout = message_layout_;
    if (layout.valid && layout.version == version && layout.width == width) return layout;

    // Identifiers are only a hint: a kept entry is reused for the same raw content and width.
    std::unordered_map<data::Bytes32, WrappedPtr, IdHash> kept;
    kept.reserve(list.size());
    layout.wrapped.clear();
    layout.wrapped.reserve(list.size());
    layout.offsets.clear();
    layout.offsets.reserve(list.size() + 1);
    std::size_t total = 0;
    for (const auto& message : list) {
        WrappedPtr wrapped;
        auto it = message_wraps_.find(message.message_id);
        if (it != message_wraps_.end() && it->second->width == width && it->second->content == message.content) {
            wrapped = it->second;
        } else {
            auto fresh = std::make_shared<Wrapped>();
            fresh->text = message_text(message);
            fresh->lines = term::wrap_optimal_fit(fresh->text, width);
            fresh->width = width;
            fresh->content = message.content;
            wrapped = std::move(fresh);
        }
        kept.insert_or_assign(message.message_id, wrapped);
        layout.offsets.push_back(total);
        total += wrapped->lines.size() + 2;  // header line, content, blank line
        layout.wrapped.push_back(std::move(wrapped));
    }
    layout.offsets.push_back(total);
    message_wraps_ = std::move(kept);
    layout.version = version;
    layout.width = width;
    layout.valid = true;
    return layout;
}

const DrawCache::LogLayout& DrawCache::logs(const std::vector<LogEntry>& logs, std::size_t text_width) {
    auto& layout = log_layout_;
    if (layout.valid && layout.text_width == text_width && layout.entries == logs) return layout;

    std::unordered_map<std::string, WrappedPtr> kept;
    kept.reserve(logs.size());
    layout.prefix_chars.clear();
    layout.wrapped.clear();
    layout.offsets.clear();
    std::size_t total = 0;
    for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
        // "[" level "] " target ": "
        std::size_t prefix = count_chars(it->level) + count_chars(it->target) + 5;
        std::size_t width = text_width > prefix ? text_width - prefix : 0;
        std::string key = std::to_string(width);
        key += ':';
        key += it->message;
        WrappedPtr wrapped;
        for (auto* map : {&kept, &log_wraps_}) {
            auto found = map->find(key);
            if (found != map->end()) {
                wrapped = found->second;
                break;
            }
        }
        if (!wrapped) wrapped = wrap_fresh(it->message, width);
        kept.try_emplace(std::move(key), wrapped);
        layout.prefix_chars.push_back(prefix);
        layout.offsets.push_back(total);
        total += wrapped->lines.size();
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
