// Posting through a scripted Tor client task: what is logged, what the status says, and whether
// the typed text stays for a retry.
#include "tui/posting.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "api/tor_client.h"
#include "client/tor_client_ask.h"
#include "client/tor_client_task.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/run_async.h"
#include "tui/commands.h"
#include "tui/fake_tor_client.h"
#include "util/log.h"

namespace quorl::tui {
namespace {

namespace asio = boost::asio;
using quorl::testing::FakeTorClient;
using quorl::testing::LogCapture;

// Takes the shared lock for the read and returns a copy, so callers compare the text without
// holding the mutex.
std::string status_of(const App& app) {
    std::shared_lock lock(app.status->mutex);
    return app.status->text;
}

using quorl::testing::Tor;

// Types `input` in Insert mode and presses Enter, the post going to a fake Tor client task.
void enter_command(App& app, FakeTorClient& fake, const std::string& input, Tor tor = Tor::Serving) {
    // Sets the state that typing would leave: Insert mode, the whole line in place and the cursor
    // after its last character. The failure tests compare against this same state afterwards.
    app.mode = InputMode::Insert;
    app.input = input;
    app.cursor = input.size();
    // The coroutine reaches app, fake and tor through references kept in this lambda object. The
    // object is a named local, so it outlives the run_async call below; a temporary lambda could
    // be gone while its coroutine still ran.
    auto main = [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto [sender, requests] = make_queue<client::TorClientRequest>(executor);
        if (tor == Tor::Serving) {
            asio::co_spawn(executor, fake.serve(std::move(requests)), asio::detached);
        } else {
            // Moving the receiving end into a local destroys it at the end of this block, before
            // the post is made. The send then finds nobody at the other end, which gives the "Tor
            // client task has shut down" case.
            auto gone = std::move(requests);
        }
        // The sending end moves into the handler and so lives until the command has finished. The
        // status is captured as the app's own shared object, so what post_message writes is what
        // status_of reads.
        PostHandler post = [sender = std::move(sender), status = app.status](std::string text) {
            return post_message(sender, status, std::move(text));
        };
        co_await execute_command(app, post);
    };
    quorl::testing::run_async(main());
}

// Sets the four flags only, and they may be false too; the refusal, untaken and transfer_error
// fields keep their defaults. A test that wants a failure adds its reason to the reply afterwards.
client::SubmitReply all_taken(std::array<bool, 4> success) {
    client::SubmitReply reply;
    reply.success = success;
    return reply;
}

TEST(Posting, MessageStatusListsTheFourAnswers) {
    // The mixed case is not symmetric: read backwards it would be [false, true, false, true], so
    // it also pins the order of the answers.
    const std::vector<std::pair<std::array<bool, 4>, std::string>> cases = {
        {{true, true, true, true}, "[true, true, true, true]"},
        {{false, false, false, false}, "[false, false, false, false]"},
        {{true, false, true, false}, "[true, false, true, false]"},
    };
    for (const auto& [success, text] : cases) EXPECT_EQ(format_message_status(success), text);
}

TEST(Posting, AcceptedPostIsLoggedAndTheInputCleared) {
    App app;
    FakeTorClient fake;
    fake.submit = [](const data::Message&) { return all_taken({true, true, true, true}); };
    LogCapture log(log::kClientEvents);
    // The extra blanks after the command word and the one at the end must go, while the blank
    // inside the text stays: "hello world" is what arrives.
    enter_command(app, fake, "post   hello world ");

    ASSERT_EQ(fake.submitted.size(), 1u);
    // Read as a C string, the content is compared up to its first zero byte; what follows that
    // byte is not checked.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fake.submitted[0].content.data())), "hello world");
    EXPECT_EQ(fake.submitted[0].message_type, data::MessageType::Public);
    EXPECT_TRUE(log.contains(spdlog::level::info, "Message Status: [true, true, true, true]"));
    EXPECT_EQ(app.input, "");
    EXPECT_EQ(app.mode, InputMode::Normal);
    EXPECT_EQ(status_of(app), "Ready");
}

// "post +N text" asks the Tor client task for N more bits of work on that post alone; a "+N"
// out of range keeps the line and says why; "+N" that is not a word of its own is text.
TEST(Posting, APlusWordAsksForMoreWork) {
    struct Case {
        const char* input;
        bool submitted;
        std::string content;
        std::uint8_t extra_bits;
    };
    // A lone "+2" has no text after it, so it is the text itself and asks for 0 extra bits. Of "+1
    // +3 ..." one word is taken and "+3" stays in the content. The last number is larger than 32
    // bits can hold and must be refused like +0 and +9, not wrapped into the range.
    const Case cases[] = {
        {"post +2 lasting words", true, "lasting words", 2},
        {"post +8   most work", true, "most work", 8},
        {"post +1 +3 only the first counts", true, "+3 only the first counts", 1},
        {"post hello", true, "hello", 0},
        {"post +2", true, "+2", 0},
        {"post +2% more", true, "+2% more", 0},
        {"post 2 apples", true, "2 apples", 0},
        {"post +9 too much", false, "", 0},
        {"post +0 nothing", false, "", 0},
        {"post +123456789012 overflow", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        App app;
        FakeTorClient fake;
        fake.submit = [](const data::Message&) { return all_taken({true, true, true, true}); };
        LogCapture log(log::kClientEvents);
        enter_command(app, fake, c.input);
        if (!c.submitted) {
            // The refusal happens before any request reaches the client task, so the fake has seen
            // nothing.
            EXPECT_TRUE(fake.submitted.empty());
            EXPECT_EQ(app.input, c.input);  // kept for a correction
            EXPECT_EQ(status_of(app), "Extra work is +1 to +8 bits: post +N text");
            continue;
        }
        ASSERT_EQ(fake.submitted.size(), 1u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(fake.submitted[0].content.data())), c.content);
        // Comparing the whole vector also checks that one request was made; a plain post is
        // recorded with 0.
        EXPECT_EQ(fake.extra_pow_bits, std::vector<std::uint8_t>{c.extra_bits});
        EXPECT_EQ(app.input, "");
    }
}

// After a post the status returns to its resting text, which the cost estimate may have set.
TEST(Posting, TheStatusReturnsToItsRestingText) {
    App app;
    app.status->ready = "Ready: a post costs about 0.3 s at 24 bits";
    // Starts from a different text, so the final check can pass only if the post itself put the
    // resting text back.
    app.status->set("Post failed: earlier");
    FakeTorClient fake;
    fake.submit = [](const data::Message&) { return all_taken({true, true, true, true}); };
    enter_command(app, fake, "post hi");
    EXPECT_EQ(status_of(app), "Ready: a post costs about 0.3 s at 24 bits");
}

// One refusal is enough to fail the post: the second set has three of four packets taken and still
// ends as a failure with the text kept.
TEST(Posting, APacketANodeRefusedFailsThePostAndKeepsTheText) {
    const std::string refusal = "Rejected packet: insufficient PoW (min_bits=24)";
    for (std::array<bool, 4> success : {std::array<bool, 4>{false, false, false, false},
                                        std::array<bool, 4>{true, true, false, true}}) {
        App app;
        FakeTorClient fake;
        fake.submit = [&](const data::Message&) {
            auto reply = all_taken(success);
            reply.refusal = refusal;
            return reply;
        };
        LogCapture log(log::kClientEvents);
        enter_command(app, fake, "post too little work");
        // Order matters here: the four answers are logged first, then the reason for the failure.
        EXPECT_EQ(log.messages(), (std::vector<std::string>{"Message Status: " + format_message_status(success),
                                                            "Failed to post message: " + refusal}));
        EXPECT_EQ(status_of(app), "Post failed: " + refusal);
        EXPECT_EQ(app.input, "post too little work");
    }
}

TEST(Posting, AFailedPostKeepsTheClientAndTheText) {
    struct Case {
        const char* name;
        Tor tor;
        std::function<client::Reply<client::SubmitReply>(const data::Message&)> submit;
        std::vector<std::string> lines;
        std::string error;
    };
    // A reply that did come back, with one packet taken and three never handed over; the reason
    // travels in transfer_error, not in refusal.
    auto untaken = [](const data::Message&) -> client::Reply<client::SubmitReply> {
        client::SubmitReply reply;
        reply.success = {true, false, false, false};
        reply.untaken = {false, true, true, true};
        reply.transfer_error = "SOCKS5 connect failed: host unreachable";
        return reply;
    };
    // Only the last case expects a status line, because only there does a reply with four answers
    // exist. The others fail with an error instead of a reply.
    const std::vector<Case> cases = {
        {"no node known", Tor::Serving,
         [](const data::Message&) -> client::Reply<client::SubmitReply> {
             return Error::text("No onion addresses provided");
         },
         {}, "No onion addresses provided"},
        {"task gone", Tor::Gone, nullptr, {}, "Tor client task has shut down"},
        {"request dropped", Tor::Serving, nullptr, {}, "Tor client task dropped the request"},
        {"packet untaken", Tor::Serving, untaken, {"Message Status: [true, false, false, false]"},
         "SOCKS5 connect failed: host unreachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App app;
        FakeTorClient fake;
        fake.submit = c.submit;
        LogCapture log(log::kClientEvents);
        enter_command(app, fake, "post try again", c.tor);

        auto lines = c.lines;
        lines.push_back("Failed to post message: " + c.error);
        EXPECT_EQ(log.messages(), lines);
        EXPECT_EQ(log.events().back().level, spdlog::level::warn);
        EXPECT_EQ(status_of(app), "Post failed: " + c.error);
        // Enter sends it again.
        EXPECT_EQ(app.input, "post try again");
        // Cursor and mode are as they were before Enter, unlike a successful post, which returns
        // to Normal mode.
        EXPECT_EQ(app.cursor, app.input.size());
        EXPECT_EQ(app.mode, InputMode::Insert);
    }
}

TEST(Posting, ASuccessfulRetrySetsTheStatusBack) {
    App app;
    FakeTorClient fake;
    fake.submit = [](const data::Message&) -> client::Reply<client::SubmitReply> {
        return Error::text("No onion addresses provided");
    };
    enter_command(app, fake, "post again");
    EXPECT_EQ(status_of(app), "Post failed: No onion addresses provided");
    fake.submit = [](const data::Message&) { return all_taken({true, true, true, true}); };
    // The argument refers to app.input itself. That works because enter_command assigns it and
    // takes its size before the command runs and clears it.
    enter_command(app, fake, app.input);
    EXPECT_EQ(status_of(app), "Ready");
    EXPECT_EQ(app.input, "");
}

TEST(Posting, WithNoNodeKnownTheRealTaskFailsThePostAndTheClientGoesOn) {
    // Declared first, so the variable stays set until everything below has been destroyed.
    quorl::testing::ScopedEnv pow_bits("QUORL_POW_BITS", "0");
    App app;
    app.mode = InputMode::Insert;
    app.input = "post nobody listens";
    LogCapture log(log::kClientEvents);
    auto main = [&]() -> asio::awaitable<void> {
        // A Tor client task that has not discovered any node; it never reaches its proxy.
        auto handle = api::tor_client_for_socks("/nonexistent/socks.sock");
        client::TorClientConnector connect = [handle]() -> asio::awaitable<api::TorClientHandle> { co_return handle; };
        auto executor = co_await asio::this_coro::executor;
        auto tor = client::spawn_tor_client_task(executor, connect, {});
        // The sender is copied here, not moved as in enter_command, because ask_shutdown still
        // needs it after the post.
        PostHandler post = [tor, status = app.status](std::string text) {
            return post_message(tor, status, std::move(text));
        };
        co_await execute_command(app, post);
        // Asked only once the command has ended; earlier, the post could meet a task that is
        // shutting down instead of the failure tested here.
        client::ask_shutdown(tor);
    };
    quorl::testing::run_async(main());
    // No "Message Status" line is expected: the post fails before there are four answers to list.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Failed to post message: No onion addresses provided"});
    EXPECT_EQ(app.input, "post nobody listens");
    EXPECT_EQ(status_of(app), "Post failed: No onion addresses provided");
}

}  // namespace
}  // namespace quorl::tui
