#pragma once

#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>
#include <string_view>

#include "tui/log_buffer.h"

namespace quorl::tui {

// The log sink of the terminal client: each event of INFO and above becomes a LogEntry in the
// shared LogBuffer. It never waits: when the buffer's lock is busy the event is dropped.
class LogCaptureSink final : public spdlog::sinks::sink {
public:
    explicit LogCaptureSink(SharedLogBuffer buffer);

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    SharedLogBuffer buffer_;
};

// "ERROR", "WARN", "INFO" (and "DEBUG", "TRACE") for an spdlog level; critical counts as ERROR.
std::string_view level_name(spdlog::level::level_enum level);

// The message text with every double quote at its start and at its end removed.
std::string_view strip_quotes(std::string_view message);

// Installs the capture over `buffer` as the only sink of every log target, with the INFO
// filter; no event reaches the console afterwards. Once per process: a second call throws
// Error::text("Could not set the log sink: a log sink is already installed").
void install_log_capture(SharedLogBuffer buffer);

}  // namespace quorl::tui
