/*
 * Checks the parsing of JOURNAL_STREAM, a device and an inode number joined by a colon, and the
 * match of those numbers against an open descriptor. Pipes take the place of the journal's stream,
 * since fstat gives them a device and inode too. The last test needs a real standard error, so it
 * forks a child and reads the answer from its exit code.
 */
#include "util/journal_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace quorl::log {
namespace {

using quorl::testing::ScopedEnv;

// A pipe whose ends close with the test.
struct Pipe {
    // If pipe() fails these stay -1, and the closes in the destructor fail without touching
    // another descriptor.
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int write_end() const { return fds[1]; }
    // JOURNAL_STREAM as systemd would write it for this pipe, with `inode_offset` added to the inode.
    std::string journal_stream(std::uint64_t inode_offset = 0) const {
        struct stat status {};
        EXPECT_EQ(::fstat(write_end(), &status), 0);
        return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + inode_offset);
    }
};

TEST(JournalStream, ParsesOnlyTwoDecimalsJoinedByAColon) {
    struct Case {
        const char* text;
        std::optional<JournalStreamId> expected;
    };
    // "0:0" is valid, so zero does not mean a missing number. A plus sign is refused here, though
    // parse_decimal accepts one.
    const Case cases[] = {
        {"0:0", JournalStreamId{0, 0}},
        {"8:123456", JournalStreamId{8, 123456}},
        {"18446744073709551615:1", JournalStreamId{18446744073709551615ULL, 1}},
        {"", std::nullopt},
        {":", std::nullopt},
        {"12", std::nullopt},
        {"12:", std::nullopt},
        {":34", std::nullopt},
        {"1:2:3", std::nullopt},
        {"+1:2", std::nullopt},
        {"1:+2", std::nullopt},
        {"-1:2", std::nullopt},
        {" 1:2", std::nullopt},
        {"1:2 ", std::nullopt},
        {"1:2\n", std::nullopt},
        {"0x1:2", std::nullopt},
        {"a:b", std::nullopt},
        {"18446744073709551616:1", std::nullopt},  // one past 64 bits
    };
    for (const auto& c : cases) EXPECT_EQ(parse_journal_stream(c.text), c.expected) << '"' << c.text << '"';
}

TEST(JournalStream, MatchesOnlyTheDescriptorItNames) {
    Pipe journal;
    Pipe other;
    const std::string named = journal.journal_stream();
    // Only the inode differs, so a match on the device alone would be caught.
    const std::string next_inode = journal.journal_stream(1);
    struct Case {
        const char* what;
        const char* value;
        int fd;
        bool expected;
    };
    const Case cases[] = {
        {"unset", nullptr, journal.write_end(), false},
        {"empty", "", journal.write_end(), false},
        {"malformed", "journal", journal.write_end(), false},
        {"names the descriptor", named.c_str(), journal.write_end(), true},
        {"names another stream", named.c_str(), other.write_end(), false},
        {"same device, another inode", next_inode.c_str(), journal.write_end(), false},
        {"descriptor not open", named.c_str(), -1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_journal_stream(c.value, c.fd), c.expected) << c.what;
}

// Runs stderr_is_journal() in a child whose standard error is `stderr_fd`.
bool child_sees_journal(int stderr_fd) {
    // The child gets copies of the environment and descriptors, so JOURNAL_STREAM must be set
    // before this call, and the dup2 in the child leaves the test's own standard error alone.
    pid_t child = ::fork();
    if (child == 0) {
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // could otherwise run or print twice. Code 2 marks a failed dup2, apart from 0 for yes and
        // 1 for no.
        if (::dup2(stderr_fd, STDERR_FILENO) < 0) ::_exit(2);
        ::_exit(stderr_is_journal() ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    // Without this, a failed dup2 would read as "not the journal" and let the EXPECT_FALSE callers
    // pass.
    EXPECT_NE(WEXITSTATUS(status), 2);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(JournalStream, StandardErrorIsTheJournalWhenTheVariableNamesDescriptorTwo) {
    Pipe journal;
    Pipe elsewhere;
    {
        ScopedEnv env("JOURNAL_STREAM", journal.journal_stream());
        EXPECT_TRUE(child_sees_journal(journal.write_end()));
        // Inherited by a process whose standard error was redirected: not the journal.
        EXPECT_FALSE(child_sees_journal(elsewhere.write_end()));
    }
    ScopedEnv unset("JOURNAL_STREAM", nullptr);
    // Same pipe as in the first check, so the variable alone makes the difference.
    EXPECT_FALSE(child_sees_journal(journal.write_end()));
}

}  // namespace
}  // namespace quorl::log
