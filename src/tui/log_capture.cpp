/*
 * Routes spdlog events into the shared log buffer. Installing puts one sink behind the program's
 * loggers; from then on log() runs on whichever thread logs, builds an entry that owns its
 * strings, and offers it to the buffer. The sink has no lock of its own and relies on the
 * buffer's.
 */
#include "tui/log_capture.h"

#include <spdlog/spdlog.h>

#include <atomic>

#include "tui/clock_text.h"
#include "util/error.h"
#include "util/inert_text.h"
#include "util/log.h"

namespace quorl::tui {

LogCaptureSink::LogCaptureSink(SharedLogBuffer buffer) : buffer_(std::move(buffer)) {
    set_level(spdlog::level::info);
}

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARN";
        default: return "ERROR";
    }
}

// Quotes inside stay: "a "b"" with its outer quotes becomes a "b, and a message of nothing but
// quotes becomes empty.
std::string_view strip_quotes(std::string_view message) {
    while (!message.empty() && message.front() == '"') message.remove_prefix(1);
    while (!message.empty() && message.back() == '"') message.remove_suffix(1);
    return message;
}

// The views point into spdlog's message, valid during this call, so the entry must copy what it
// keeps.
void LogCaptureSink::log(const spdlog::details::log_msg& msg) {
    if (!should_log(msg.level)) return;
    std::string_view payload(msg.payload.data(), msg.payload.size());
    // Messages carry node answers, peer text and message content: inert and bounded first.
    buffer_->try_append(LogEntry{std::string(level_name(msg.level)),
                                 inert_text(std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                            kMaxQuotedBytes),
                                 inert_text(strip_quotes(payload), kMaxLogMessageBytes), clock_time(msg.time)});
}

void install_log_capture(SharedLogBuffer buffer) {
    static std::atomic<bool> installed{false};
    // The exchange tests and sets in one step, so of two simultaneous calls one throws.
    if (installed.exchange(true)) {
        throw Error::text("Could not set the log sink: a log sink is already installed");
    }
    auto sink = std::make_shared<LogCaptureSink>(std::move(buffer));
    log::replace_sinks(sink, spdlog::level::info);
    // Nothing else may write to the terminal the screen occupies.
    spdlog::default_logger()->sinks().assign(1, sink);
    spdlog::default_logger()->set_level(spdlog::level::info);
}

}  // namespace quorl::tui
