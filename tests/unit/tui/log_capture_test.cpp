#include "tui/clock_text.h"
#include "tui/log_capture.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/inert_text.h"
#include "util/log.h"

namespace quorl::tui {
namespace {

// A logger of its own per test, so the process-wide targets stay untouched.
struct Captured {
    SharedLogBuffer buffer = std::make_shared<LogBuffer>();
    std::shared_ptr<LogCaptureSink> sink = std::make_shared<LogCaptureSink>(buffer);
    spdlog::logger logger;

    explicit Captured(std::string target = "quorl::it::client::events") : logger(std::move(target), sink) {
        logger.set_level(spdlog::level::trace);  // the sink's own filter is what is tested
    }
};

// The entries with their times checked (HH:MM:SS, the local time of the event) and blanked, so
// the rest compares exactly.
std::vector<LogEntry> untimed(std::vector<LogEntry> entries) {
    for (auto& e : entries) {
        EXPECT_TRUE(std::regex_match(e.time, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"))) << e.time;
        e.time.clear();
    }
    return entries;
}

TEST(LogCapture, RecordsInfoAndAboveWithLevelTargetAndMessage) {
    Captured c;
    c.logger.trace("trace");
    c.logger.debug("debug");
    c.logger.info("Unknown command: {}", "foo");
    c.logger.warn("Failed To Sync Messages: {}", "timeout");
    c.logger.error("boom");
    c.logger.critical("worse");
    std::vector<LogEntry> expected = {
        {"INFO", "quorl::it::client::events", "Unknown command: foo"},
        {"WARN", "quorl::it::client::events", "Failed To Sync Messages: timeout"},
        {"ERROR", "quorl::it::client::events", "boom"},
        {"ERROR", "quorl::it::client::events", "worse"},
    };
    EXPECT_EQ(untimed(c.buffer->snapshot()), expected);
}

// The time shown is the event's own, in local time.
TEST(LogCapture, ClockTimeIsTheLocalTimeOfTheEvent) {
    std::tm noon{};
    noon.tm_year = 2026 - 1900;
    noon.tm_mon = 0;
    noon.tm_mday = 31;
    noon.tm_hour = 12;
    noon.tm_min = 5;
    noon.tm_sec = 9;
    noon.tm_isdst = -1;
    EXPECT_EQ(clock_time(std::chrono::system_clock::from_time_t(std::mktime(&noon))), "12:05:09");
}

TEST(LogCapture, KeepsLibraryTargets) {
    Captured c("library::module");
    c.logger.info("bootstrapped");
    EXPECT_EQ(untimed(c.buffer->snapshot()), (std::vector<LogEntry>{{"INFO", "library::module", "bootstrapped"}}));
}

TEST(LogCapture, StripsEveryQuoteAtTheStartAndTheEnd) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"abc\"", "abc"},
        {"\"\"abc\"\"", "abc"},
        {"abc", "abc"},
        {"say \"hi\" now", "say \"hi\" now"},
        {"\"quoted start", "quoted start"},
        {"end quoted\"", "end quoted"},
        {"\"\"", ""},
        {"", ""},
    };
    for (const auto& [raw, stored] : cases) {
        SCOPED_TRACE(raw);
        Captured c;
        c.logger.info("{}", raw);
        ASSERT_EQ(c.buffer->snapshot().size(), 1u);
        EXPECT_EQ(c.buffer->snapshot()[0].message, stored);
    }
}

TEST(LogCapture, The1001stEntryEvictsTheFirst) {
    Captured c;
    for (int i = 1; i <= 1001; ++i) c.logger.info("entry {}", i);
    auto entries = c.buffer->snapshot();
    ASSERT_EQ(entries.size(), kMaxLogEntries);
    EXPECT_EQ(entries.front().message, "entry 2");
    EXPECT_EQ(entries.back().message, "entry 1001");
}

TEST(LogCapture, DropsAnEntryWhileTheBufferIsLockedAndKeepsTheNextOne) {
    Captured c;
    c.logger.info("before");
    {
        auto reading = c.buffer->lock_for_reading();  // the tick copying the buffer
        c.logger.info("lost while reading");
    }
    {
        auto writing = c.buffer->lock_for_writing();
        c.logger.info("lost while writing");
    }
    c.logger.info("after");
    std::vector<std::string> messages;
    for (const auto& e : c.buffer->snapshot()) messages.push_back(e.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"before", "after"}));
}

// A node's text reaches the Logs pane only inert and bounded, however it was logged.
TEST(LogCapture, OutsideTextIsMadeInertAndCutToTheEntryBound) {
    Captured c;
    c.logger.warn("Failed to get peers from {}: {}", "\x1b]0;owned\x07", "\xE2\x80\xAE" "evil");
    c.logger.info("Response str: {}", std::string(5 * 1024 * 1024, 'x'));
    const auto entries = c.buffer->snapshot();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "Failed to get peers from \xEF\xBF\xBD]0;owned\xEF\xBF\xBD: \xEF\xBF\xBD" "evil");
    EXPECT_EQ(entries[1].message.size(), kMaxLogMessageBytes);
    EXPECT_TRUE(entries[1].message.ends_with(kCutMark));
}

// The buffer holds a bounded number of bytes whatever the entries' number, and a tick copies it
// only when something was appended (or its copy was cleared).
TEST(LogBuffer, BoundedInBytesAndCopiedOnlyWhenChanged) {
    LogBuffer buffer;
    const std::string big(kMaxLogMessageBytes, 'm');
    for (std::size_t i = 0; i < kMaxLogEntries; ++i) buffer.try_append(LogEntry{"INFO", "t", big});
    EXPECT_LE(buffer.bytes(), kMaxLogBufferBytes);
    const auto kept = buffer.snapshot();
    EXPECT_LT(kept.size(), kMaxLogEntries);
    EXPECT_GT(buffer.bytes() + kMaxLogMessageBytes + 5, kMaxLogBufferBytes);  // full, not emptied

    std::vector<LogEntry> copy;
    std::uint64_t seen = 0;
    EXPECT_TRUE(buffer.try_copy_changed(copy, seen));
    EXPECT_EQ(copy, kept);
    EXPECT_FALSE(buffer.try_copy_changed(copy, seen));  // nothing new: no copy
    copy.clear();                                        // the clear key empties the display copy
    EXPECT_TRUE(buffer.try_copy_changed(copy, seen));
    EXPECT_EQ(copy.size(), kept.size());
    buffer.try_append(LogEntry{"WARN", "t", "new"});
    EXPECT_TRUE(buffer.try_copy_changed(copy, seen));
    EXPECT_EQ(copy.back().message, "new");
}

TEST(LogBuffer, ACopyTriedWhileAWriterHoldsTheLockKeepsTheOldCopy) {
    LogBuffer buffer;
    buffer.try_append({"INFO", "t", "one"});
    std::vector<LogEntry> copy = {{"WARN", "t", "old"}};
    {
        auto writing = buffer.lock_for_writing();
        EXPECT_FALSE(buffer.try_copy(copy));
    }
    EXPECT_EQ(copy, (std::vector<LogEntry>{{"WARN", "t", "old"}}));
    EXPECT_TRUE(buffer.try_copy(copy));
    EXPECT_EQ(copy, (std::vector<LogEntry>{{"INFO", "t", "one"}}));
}

// The one test that installs the process-wide capture: the targets' console sinks are replaced
// and a second installation is refused.
TEST(LogCapture, InstallsOnceOverEveryTargetAndRefusesASecondInstallation) {
    auto buffer = std::make_shared<LogBuffer>();
    install_log_capture(buffer);
    auto& tor = log::target(log::kTorClient);
    ASSERT_EQ(tor.sinks().size(), 1u);
    tor.debug("not recorded");
    tor.info("recorded");
    EXPECT_EQ(untimed(buffer->snapshot()), (std::vector<LogEntry>{{"INFO", "quorl::tor::client", "recorded"}}));

    try {
        install_log_capture(std::make_shared<LogBuffer>());
        FAIL() << "second installation accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Could not set the log sink: a log sink is already installed");
    }
    // Leave the targets silent for the tests that follow.
    for (auto target : {log::kNetworkServer, log::kNetworkClient, log::kNetworkDiscovery, log::kTorServer,
                        log::kTorClient, log::kClientTui, log::kClientEvents}) {
        log::target(target).sinks().clear();
        log::target(target).set_level(spdlog::level::off);
    }
}

}  // namespace
}  // namespace quorl::tui
