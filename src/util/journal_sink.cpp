/*
 * Turns log events into single prefixed lines and writes them to a C stream. spdlog's base_sink
 * calls the two overrides with its mutex held, so lines from different threads do not mix.
 */
#include "util/journal_sink.h"

#include <fmt/format.h>

namespace quorl::log {

int syslog_priority(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical: return 2;
        case spdlog::level::err: return 3;
        case spdlog::level::warn: return 4;
        case spdlog::level::info: return 6;
        default: return 7;
    }
}

std::string journal_line(spdlog::level::level_enum level, std::string_view target,
                         std::string_view message) {
    const auto name = spdlog::level::to_string_view(level);
    std::string line = fmt::format("<{}>{} {}: ", syslog_priority(level),
                                   std::string_view(name.data(), name.size()), target);
    line.reserve(line.size() + message.size());
    // "a", a line break and "b" become four characters: a, backslash, n, b. Other bytes pass
    // unchanged.
    for (char c : message) {
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\0') {
            line += "\\0";
        } else {
            line += c;
        }
    }
    return line;
}

// Reads the raw payload and not the sink's formatter, so a pattern set on this sink has no effect.
void JournalSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::string line =
        journal_line(msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                     std::string_view(msg.payload.data(), msg.payload.size()));
    // This is the one real line break, added after the message's own were escaped.
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

void JournalSink::flush_() { std::fflush(out_); }

}  // namespace quorl::log
