/*
 * Checks how the bytes of Tor's control connection become replies, and how the keywords inside a
 * line are read. A ControlReplyReader takes input in arbitrary chunks and returns the replies
 * completed so far, keeping an unfinished rest for the next feed. The size limits and the lasting
 * failure after bad input are tested on the reader directly. Keyword parsing and control_quote are
 * then checked against each other.
 */
#include "tor/control_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl::tor {
namespace {

struct Expect {
    int status;
    std::vector<std::string> texts;
    // Runs parallel to texts: an entry is empty for a line without a data block.
    std::vector<std::vector<std::string>> data;  // per line
};

// Feeds the input in pieces of the given size to a single reader, so a reply may be spread over
// many calls. On an error the replies gathered before it are returned. The chunk must not be 0, or
// the loop would not advance.
std::vector<ControlReply> feed_all(std::string_view bytes, std::size_t chunk) {
    ControlReplyReader reader;
    std::vector<ControlReply> out;
    for (std::size_t i = 0; i < bytes.size(); i += chunk) {
        auto got = reader.feed(bytes.substr(i, chunk));
        EXPECT_TRUE(got.ok()) << got.error();
        if (!got) return out;
        for (auto& r : *got) out.push_back(std::move(r));
    }
    return out;
}

TEST(ControlReplyReader, SplitsRepliesWhateverTheChunking) {
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<Expect> replies;
    };
    std::vector<Case> cases = {
        {"single line", "250 OK\r\n", {{250, {"OK"}, {{}}}}},
        {"bare LF accepted", "250 OK\n", {{250, {"OK"}, {{}}}}},
        {"multi line add_onion",
         "250-ServiceID=abc\r\n250-PrivateKey=ED25519-V3:xyz=\r\n250 OK\r\n",
         {{250, {"ServiceID=abc", "PrivateKey=ED25519-V3:xyz=", "OK"}, {{}, {}, {}}}}},
        {"data block is dot-unstuffed",
         "250+config-text=\r\nSocksPort 0\r\n..hidden\r\n\r\n.\r\n250 OK\r\n",
         {{250, {"config-text=", "OK"}, {{"SocksPort 0", ".hidden", ""}, {}}}}},
        {"event between replies",
         "250 OK\r\n650 HS_DESC UPLOADED abc UNKNOWN $AA\r\n552 Unrecognized key \"x\"\r\n",
         {{250, {"OK"}, {{}}}, {650, {"HS_DESC UPLOADED abc UNKNOWN $AA"}, {{}}},
          {552, {"Unrecognized key \"x\""}, {{}}}}},
        {"empty text after separator", "250 \r\n", {{250, {""}, {{}}}}},
    };
    for (const auto& c : cases) {
        // Single bytes put a boundary at every position, including between CR and LF. The full
        // size delivers several replies in one call.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
            auto replies = feed_all(c.bytes, chunk);
            // Must stop the test on a mismatch, because the loops below index both lists by the
            // same position.
            ASSERT_EQ(replies.size(), c.replies.size()) << c.name << " chunk " << chunk;
            for (std::size_t i = 0; i < replies.size(); ++i) {
                EXPECT_EQ(replies[i].status, c.replies[i].status) << c.name;
                ASSERT_EQ(replies[i].lines.size(), c.replies[i].texts.size()) << c.name;
                for (std::size_t j = 0; j < replies[i].lines.size(); ++j) {
                    EXPECT_EQ(replies[i].lines[j].text, c.replies[i].texts[j]) << c.name;
                    EXPECT_EQ(replies[i].lines[j].data, c.replies[i].data[j]) << c.name;
                }
            }
        }
    }
}

TEST(ControlReplyReader, KindsAndDescription) {
    auto replies = feed_all("250 OK\r\n650 STATUS_CLIENT NOTICE X\r\n515 Authentication failed\r\n", 100);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_TRUE(replies[0].ok());
    EXPECT_FALSE(replies[0].is_event());
    EXPECT_TRUE(replies[1].is_event());
    EXPECT_FALSE(replies[2].ok());
    EXPECT_EQ(replies[2].describe(), "515 Authentication failed");
    auto multi = feed_all("250-a=1\r\n250 OK\r\n", 100);
    ASSERT_EQ(multi.size(), 1u);
    // The status appears once and the texts of the lines are joined with "; ".
    EXPECT_EQ(multi[0].describe(), "250 a=1; OK");
}

TEST(ControlReplyReader, RejectsMalformedInputAndStaysFailed) {
    // The two length cases differ: the first must fail without waiting for a line end, so that
    // unfinished input cannot grow without bound, and the second shows that a terminated line is
    // measured too.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"short status", "25 OK\r\n"},
        {"letter in status", "2x0 OK\r\n"},
        {"bad separator", "250xOK\r\n"},
        {"too short", "250\r\n"},
        {"mixed statuses", "250-a\r\n251 b\r\n"},
        {"line without end over the limit", std::string(kMaxControlLineBytes + 1, 'a')},
        {"terminated line over the limit", "250 " + std::string(kMaxControlLineBytes, 'a') + "\r\n"},
    };
    for (const auto& [name, bytes] : cases) {
        ControlReplyReader reader;
        auto got = reader.feed(bytes);
        EXPECT_FALSE(got.ok()) << name;
        // This reply is valid on its own, so only the remembered failure can reject it.
        EXPECT_FALSE(reader.feed("250 OK\r\n").ok()) << name << ": a failed reader must stay failed";
    }
}

TEST(ControlReplyReader, BoundsTheSizeOfOneReply) {
    ControlReplyReader reader;
    // The "-" after the status announces a further line, so the reply never completes and keeps
    // growing by 4 + 1000 + 2 = 1006 bytes.
    std::string line = "250-" + std::string(1000, 'x') + "\r\n";
    bool failed = false;
    // Goes up to one line beyond the limit, so the loop ends even if the reader never fails.
    for (std::size_t total = 0; total <= kMaxControlReplyBytes + line.size() && !failed; total += line.size()) {
        failed = !reader.feed(line).ok();
    }
    EXPECT_TRUE(failed);
}

TEST(ControlKeywords, ParsesWordsPairsAndQuotedValues) {
    struct Case {
        std::string line;
        ControlKeywords expected;
    };
    // A word without "=" gets an empty value, just like EMPTY="" and K=. In the escape case \101
    // is octal for 65, the letter A.
    std::vector<Case> cases = {
        {R"(AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE="/home/u/.quorl/tor_state/control_auth_cookie")",
         {{"AUTH", ""}, {"METHODS", "COOKIE,SAFECOOKIE"}, {"COOKIEFILE", "/home/u/.quorl/tor_state/control_auth_cookie"}}},
        {R"(NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY="Done")",
         {{"NOTICE", ""}, {"BOOTSTRAP", ""}, {"PROGRESS", "100"}, {"TAG", "done"}, {"SUMMARY", "Done"}}},
        {R"(X="a \"b\" c\\d\n\101")", {{"X", "a \"b\" c\\d\nA"}}},
        {"  spaced   words  ", {{"spaced", ""}, {"words", ""}}},
        {R"(EMPTY="" K=)", {{"EMPTY", ""}, {"K", ""}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto got = parse_control_keywords(c.line);
        ASSERT_TRUE(got.ok()) << c.line << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.line;
    }
    // The first of several equal keys wins, and a missing key gives nullopt, which differs from an
    // empty value.
    EXPECT_EQ(find_keyword(*parse_control_keywords("A=1 B=2 A=3"), "A"), "1");
    EXPECT_EQ(find_keyword(*parse_control_keywords("A=1"), "B"), std::nullopt);
}

TEST(ControlKeywords, RejectsBrokenQuotes) {
    // In order: no closing quote, text right after the closing quote, an unknown escape, a
    // backslash with nothing after it, and an octal value of 511, too large for a byte.
    for (std::string line : {R"(X="open)", R"(X="a"b)", R"(X="bad \q")", R"(X="\)", R"(X="\777")"}) {
        EXPECT_FALSE(parse_control_keywords(line).ok()) << line;
    }
}

TEST(ControlQuote, EscapesQuotesAndBackslashesAndRoundTrips) {
    std::string text = R"(a "b" \c)";
    EXPECT_EQ(control_quote(text), R"("a \"b\" \\c")");
    // Reading the quoted text back shows that both sides agree on the escapes.
    auto back = parse_control_keywords("K=" + control_quote(text));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(find_keyword(*back, "K"), text);
}

}  // namespace
}  // namespace quorl::tor
