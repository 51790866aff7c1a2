/*
 * Sends messages through ask_submit to fake nodes and compares the reply with what the nodes and
 * the proxy recorded. The fixture's run() spawns the task, awaits the test body and shuts
 * everything down before it returns, so stored packets and streams are examined after it.
 * set_known decides which nodes the client knows, network.add which of them answer. A node's
 * rejection leaves a packet's untaken flag false; finding no node to take it sets the flag.
 */
#include "client/submit.h"

#include <gtest/gtest.h>

#include <set>

#include "client/task_fixture.h"
#include "data/proof_of_work.h"
#include "support/log_capture.h"
#include "util/log.h"

namespace quorl::testing {
namespace {

namespace asio = boost::asio;

using SubmitTest = TorClientTaskTest;

constexpr std::array<bool, 4> kAll{true, true, true, true};
constexpr std::array<bool, 4> kNone{false, false, false, false};

TEST_F(SubmitTest, FourPacketsWithProofOfWorkEachOnItsOwnCredentials) {
    // Overrides the fixture's 0 bits, at which any proof passes and the check_pow below would
    // prove nothing.
    ScopedEnv bits("QUORL_POW_BITS", "8");
    auto node = network.add(fake_onion(1));
    set_known({fake_onion(1)});
    auto message = data::Message::new_public("hello over tor");
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        auto reply = co_await client::ask_submit(tor, message);
        EXPECT_EQ(reply.success, kAll);
        EXPECT_EQ(reply.untaken, kNone);
        EXPECT_TRUE(reply.all_taken());
    });
    ASSERT_EQ(node->submitted.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(node->submitted[i].sequence, i);
    auto rebuilt = data::reassemble_messages(node->submitted);
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_TRUE(data::check_pow(rebuilt[0].proof_of_work, 8));
    // The message here was built without the proof that the submitted packets carry, so it is
    // copied over first; the comparison then covers the remaining fields.
    message.proof_of_work = rebuilt[0].proof_of_work;
    EXPECT_EQ(rebuilt[0], message);

    auto submits = network.streams_to("/submit");
    std::set<std::pair<std::string, std::string>> credentials;
    for (const auto& s : submits) credentials.emplace(s.username, s.password);
    EXPECT_EQ(credentials.size(), 4u);
    // Four distinct pairs could still share a half: (u, p1) and (u, p2) are two pairs but one
    // username. Counting each half alone rules that out.
    std::set<std::string> usernames, passwords;
    for (const auto& [user, password] : credentials) {
        usernames.insert(user);
        passwords.insert(password);
    }
    EXPECT_EQ(usernames.size(), 4u);
    EXPECT_EQ(passwords.size(), 4u);
}

TEST_F(SubmitTest, ANodeThatRejectsGetsFourWarningsAndFourFalse) {
    LogCapture logs(log::kTorClient);
    auto node = network.add(fake_onion(1));
    node->submit_answer = {false, "Rejected packet: insufficient PoW (min_bits=30)"};
    set_known({fake_onion(1)});
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        auto reply = co_await client::ask_submit(tor, data::Message::new_public("x"));
        EXPECT_EQ(reply.success, kNone);
        EXPECT_EQ(reply.untaken, kNone);  // the node answered: nothing is retried elsewhere
    });
    // Counted rather than searched for, since one warning for the whole message would satisfy a
    // plain search.
    std::size_t warnings = 0;
    for (const auto& e : logs.events())
        if (e.level == spdlog::level::warn && e.message == "Submit failed: Rejected packet: insufficient PoW (min_bits=30)")
            ++warnings;
    EXPECT_EQ(warnings, 4u);
    EXPECT_EQ(network.streams_to("/submit").size(), 4u);
}

TEST_F(SubmitTest, APacketRefusedByOneNodeLandsOnAnother) {
    auto node = network.add(fake_onion(2));
    auto garbled = network.add(fake_onion(3));
    garbled->submit_raw = "Internal error";  // not a SubmitResponse
    set_known({fake_onion(1), fake_onion(2), fake_onion(3)});  // 1 refuses every connection
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        for (int post = 0; post < 4; ++post) {
            auto reply = co_await client::ask_submit(tor, data::Message::new_public("again"));
            EXPECT_EQ(reply.success, kAll);
            EXPECT_TRUE(reply.all_taken());
        }
    });
    // Four posts of four packets make 16, all on node 2, the one node that gives a usable answer.
    // A packet delivered to it twice would push the count higher.
    EXPECT_EQ(node->submitted.size(), 16u);
}

TEST_F(SubmitTest, WhenNoNodeTakesAPacketTheReplySaysSoAndTheRestIsNotSent) {
    set_known({fake_onion(1), fake_onion(2), fake_onion(3)});  // all unreachable
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        auto reply = co_await client::ask_submit(tor, data::Message::new_public("lost"));
        EXPECT_EQ(reply.success, kNone);
        // Packets 1 to 3 were never offered, yet they are flagged untaken just like packet 0.
        EXPECT_EQ(reply.untaken, kAll);
        EXPECT_FALSE(reply.all_taken());
        EXPECT_TRUE(reply.transfer_error.starts_with("Failed to connect to ")) << reply.transfer_error;
    });
    // Packet 0 was offered to each node once; nothing after it was sent.
    std::multiset<std::string> hosts;
    // A multiset keeps repeats, so a second offer to one node, or a stream for packet 1, would add
    // a fourth entry and fail the comparison.
    for (const auto& s : network.streams()) hosts.insert(s.host);
    EXPECT_EQ(hosts, (std::multiset<std::string>{fake_onion(1), fake_onion(2), fake_onion(3)}));
}

TEST_F(SubmitTest, WithoutKnownNodesTheSubmitFails) {
    run([&](client::TorClientSender tor) -> asio::awaitable<void> {
        co_await expect_error(client::ask_submit(tor, data::Message::new_public("x")), "No onion addresses provided");
    });
}

}  // namespace
}  // namespace quorl::testing
