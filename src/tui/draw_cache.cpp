#include "tui/draw_cache.h"

#include <algorithm>

#include "term/char_width.h"
#include "term/wrap.h"
#include "util/utf8.h"

namespace quorl::tui {

namespace {

std::string_view trimmed_content(const std::array<std::uint8_t, data::kContentBytes>& content) {
    std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
    // The trailing NULs go before decoding: a NUL is never part of a sequence, so the result is
    // the same, and most of a 512-byte content is padding.
    const auto last = bytes.find_last_not_of('\0');
    return last == std::string_view::npos ? std::string_view{} : bytes.substr(0, last + 1);
}

bool is_ascii(std::string_view bytes) {
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Lines of the content as shown, counted without decoding valid text.
std::size_t count_content_lines(const std::array<std::uint8_t, data::kContentBytes>& content, std::size_t width) {
    const std::string_view bytes = trimmed_content(content);
    if (is_ascii(bytes) || !utf8_error(bytes)) return term::count_wrapped_lines(bytes, width);
    return term::count_wrapped_lines(to_valid_utf8(bytes), width);
}

}  // namespace

const std::vector<std::string>& DrawCache::Wrapped::lines() const {
    if (!lines_) lines_ = term::wrap_optimal_fit(text.empty() ? content_text(content) : text, width);
    return *lines_;
}

std::string content_text(const std::array<std::uint8_t, data::kContentBytes>& content) {
    return to_valid_utf8(trimmed_content(content));
}

std::string message_text(const data::Message& message) { return content_text(message.content); }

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
            fresh->content = message.content;
            fresh->width = width;
            fresh->line_count = count_content_lines(message.content, width);
            wrapped = std::move(fresh);
        }
        kept.insert_or_assign(message.message_id, wrapped);
        layout.offsets.push_back(total);
        total += wrapped->line_count + 2;  // header line, content, blank line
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
    layout.prefix_columns.clear();
    layout.wrapped.clear();
    layout.offsets.clear();
    std::size_t total = 0;
    for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
        // Columns of "[" level "] " target ": ", drawn as the spans "[level]", " ", target, ": ".
        std::size_t prefix = term::text_width("[" + it->level + "]") + term::text_width(it->target) + 3;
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
        if (!wrapped) {
            auto fresh = std::make_shared<Wrapped>();
            fresh->text = it->message;
            fresh->width = width;
            fresh->line_count = term::count_wrapped_lines(fresh->text, width);
            wrapped = std::move(fresh);
        }
        kept.try_emplace(std::move(key), wrapped);
        layout.prefix_columns.push_back(prefix);
        layout.offsets.push_back(total);
        total += wrapped->line_count;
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
