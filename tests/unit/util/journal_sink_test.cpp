/*
 * Checks the line format for the systemd journal: a syslog priority in angle brackets, then level,
 * logger name and message. The first tests call journal_line alone, the last goes through an
 * spdlog logger into a temporary file. Each event must take one line, as a line break would start
 * a new entry.
 */
#include "util/journal_sink.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <cstdio>
#include <memory>
#include <string>

namespace quorl::log {
namespace {

using namespace std::string_view_literals;

TEST(JournalSink, EachLevelGetsItsSyslogPriority) {
    struct Case {
        spdlog::level::level_enum level;
        const char* expected;
    };
    // Trace and debug share priority 7, so only the level word tells them apart.
    const Case cases[] = {
        {spdlog::level::trace, "<7>trace quorl::tor::server: bootstrap 5%"},
        {spdlog::level::debug, "<7>debug quorl::tor::server: bootstrap 5%"},
        {spdlog::level::info, "<6>info quorl::tor::server: bootstrap 5%"},
        {spdlog::level::warn, "<4>warning quorl::tor::server: bootstrap 5%"},
        {spdlog::level::err, "<3>error quorl::tor::server: bootstrap 5%"},
        {spdlog::level::critical, "<2>critical quorl::tor::server: bootstrap 5%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(journal_line(c.level, "quorl::tor::server", "bootstrap 5%"), c.expected) << c.level;
    }
}

TEST(JournalSink, OneEventStaysOneJournalEntry) {
    // A peer's text with a line break must not start a second entry, least of all one with a
    // priority of its choosing.
    EXPECT_EQ(journal_line(spdlog::level::info, "quorl::network::server", "bad frame: a\n<0>forged\r"sv),
              "<6>info quorl::network::server: bad frame: a\\n<0>forged\r");
    // The sv suffix keeps the length, so all three bytes reach journal_line; as a C string the
    // text would end after a. The null byte must come out as a backslash and a 0.
    EXPECT_EQ(journal_line(spdlog::level::warn, "quorl::network::server", "a\0b"sv),
              "<4>warning quorl::network::server: a\\0b");
}

TEST(JournalSink, WritesOneFlushedLinePerEventWithoutTime) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    auto sink = std::make_shared<JournalSink>(out);
    spdlog::logger logger("quorl::network::discovery", sink);
    // spdlog loggers start at info, so without this the debug line would be dropped. The trace
    // call stays below the level and must leave nothing in the file.
    logger.set_level(spdlog::level::debug);
    logger.info("Loaded {} seed nodes from {}", 2, "/var/lib/quorl/.quorl/seed_nodes.txt");
    logger.warn("No seed nodes available for discovery");
    logger.trace("below the logger's level");
    logger.debug("Requesting peers");

    // Read through another descriptor: the sink must already have flushed what it wrote.
    std::string path = "/proc/self/fd/" + std::to_string(::fileno(out));
    // Opening the /proc path gives a separate file position at the start; reading from out would
    // begin where the sink stopped writing.
    std::FILE* in = std::fopen(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    std::string text;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    std::fclose(in);
    std::fclose(out);
    EXPECT_EQ(text,
              "<6>info quorl::network::discovery: Loaded 2 seed nodes from "
              "/var/lib/quorl/.quorl/seed_nodes.txt\n"
              "<4>warning quorl::network::discovery: No seed nodes available for discovery\n"
              "<7>debug quorl::network::discovery: Requesting peers\n");
}

}  // namespace
}  // namespace quorl::log
