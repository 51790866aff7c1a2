#pragma once

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace quorl::log {

// The syslog priority the journal files an event of `level` under: 7 debug (and trace),
// 6 info, 4 warning, 3 error, 2 critical.
int syslog_priority(spdlog::level::level_enum level);

// One event as a journal stream line, without its line break: "<PRIORITY>level target: message".
// The journal reads the priority from the prefix and stamps the time itself. A line break (or
// NUL) inside the message is written as "\n" (or "\0"): the journal would otherwise begin a new
// entry there, at the default priority or at one the message's text chose.
std::string journal_line(spdlog::level::level_enum level, std::string_view target,
                         std::string_view message);

// Writes each event as one journal_line to `out` (standard error, when that is the journal),
// flushed at once like the console sink.
class JournalSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit JournalSink(std::FILE* out) : out_(out) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    std::FILE* out_;
};

}  // namespace quorl::log
