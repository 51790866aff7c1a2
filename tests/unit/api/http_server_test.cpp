/*
 * Tests request handling by feeding raw bytes to serve_http_stream and comparing the raw response
 * and the log lines. The common path is exchange: it serves one end of a connected socket pair,
 * plays the client on the other, and returns what came back together with what was logged. The
 * fixture adds an in-memory database, a running intake behind /submit and a fake link that shows
 * which packets were relayed. That state lasts for a whole test, so the order of requests matters
 * where a packet is submitted more than once.
 */
#include <gtest/gtest.h>

#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "data/database.h"
#include "data/proof_of_work.h"
#include "data/scrambled_message.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "api/onion_address.h"
#include "api/http_server_listener.h"
#include "network/wire/wire_decode.h"
#include "support/running_intake.h"
#include "support/scoped_env.h"

namespace quorl::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;

using quorl::testing::ScopedEnv;

// What one served stream left behind: the raw bytes the client received and the messages logged
// meanwhile, in order. A refused request shows as an empty response plus an error line, so tests
// check both.
struct Exchange {
    std::string response;
    std::vector<std::string> log;

    // The text of "Error handling HTTP request: {}", if it was logged.
    std::optional<std::string> error() const {
        static constexpr std::string_view kPrefix = "Error handling HTTP request: ";
        for (const auto& line : log) {
            if (line.starts_with(kPrefix)) return line.substr(kPrefix.size());
        }
        return std::nullopt;
    }
    // Keeps the lines whole and in logging order, so a request with several Content-Length headers
    // can be checked header by header.
    std::vector<std::string> content_length_log() const {
        std::vector<std::string> out;
        for (const auto& line : log) {
            if (line.starts_with("Detected Content Length of : ")) out.push_back(line);
        }
        return out;
    }
};

// Sends `chunks` over a local socket pair to a served stream (with a short pause between
// chunks so that they arrive as separate reads), optionally half-closes, and collects the
// whole response up to the server's close.
Exchange exchange(const std::vector<std::string>& chunks, bool half_close, const ApiHandlers& handlers,
                  HttpLimits limits) {
    // Must exist before the stream is served, or the first log lines would be missed.
    testing::LogCapture capture(log::kTorServer);
    asio::io_context io;
    Socket server(io), client(io);
    asio::local::connect_pair(server, client);
    auto shared = std::make_shared<const ApiHandlers>(handlers);
    // The server socket moves into the coroutine, so its end lies with serve_http_stream; the read
    // to the end below relies on that side being closed.
    asio::co_spawn(io, serve_http_stream(std::move(server), shared, limits), asio::detached);

    std::string response;
    auto talk = [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(io);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i != 0) {
                pause.expires_after(5ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            // The server may already have closed (an early refusal): later writes then fail.
            co_await asio::async_write(client, asio::buffer(chunks[i]), asio::as_tuple(asio::use_awaitable));
        }
        // Ends just the client's sending side, so the response can still be read. Without it the
        // server sees no end of input and has to decide from the blank line, the announced length,
        // its size limit or its timeouts.
        if (half_close) client.shutdown(Socket::shutdown_send);
        std::vector<char> bytes;
        // Read to the server's close; the end of stream is the expected outcome.
        co_await asio::async_read(client, asio::dynamic_buffer(bytes), asio::as_tuple(asio::use_awaitable));
        response.assign(bytes.begin(), bytes.end());
    };
    asio::co_spawn(io, talk, asio::detached);
    // Runs without a time bound and returns once both coroutines are done, which is why talk may
    // refer to locals. A stalled request ends through the limits passed in, so these should be
    // short.
    io.run();
    return {response, capture.messages()};
}

// Builds the expected 200 answer. The length is counted in bytes: the 12 bytes of {"peers":[]}
// give Content-Length: 12, the same text that kPeersResponse spells out by hand.
std::string ok_json(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string status_json(const std::string& status_line, const std::string& body) {
    return status_line + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Spells each byte on its own, so that invalid UTF-8 can be written without a hex escape running
// into the character after it.
std::string bytes_of(std::initializer_list<char> chars) { return std::string(chars.begin(), chars.end()); }

// These two plain-text answers carry no Content-Length; the client knows the end by the server's
// close.
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\n\r\nEndpoint not found";
constexpr std::string_view kInvalid = "HTTP/1.1 400 Bad Request\r\n\r\nInvalid HTTP request";
const std::string kPeersResponse = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n"
                                   "{\"peers\":[]}";
const std::string kEmptySync = ok_json("{\"packets\":[],\"total_count\":0}");

// Short enough that the stalled cases finish quickly, yet well above the 5 ms pause that exchange
// puts between chunks.
HttpLimits short_limits() {
    HttpLimits limits;
    limits.head_timeout = 300ms;
    limits.body_timeout = 300ms;
    return limits;
}

// Builds a well-formed POST whose Content-Length matches the body. Text in extra_headers goes in
// as it is, so each header there must bring its own line end.
std::string post(std::string_view path, const std::string& body, std::string extra_headers = "") {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x.onion\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A proof-of-work value that passes at `passes` bits but fails at `fails` bits.
data::Bytes32 pow_between(std::uint8_t passes, std::uint8_t fails) {
    // A value found for the lower difficulty may happen to meet the higher one too, so such
    // values, and empty results, are thrown away and the search repeats. The caller must pass a
    // fails above passes: with equal numbers no value could qualify and the loop would not end.
    for (;;) {
        auto value = data::find_proof_of_work(passes);
        if (value && !data::check_pow(*value, fails)) return *value;
    }
}

data::ScrambledMessage packet_with_pow(const data::Bytes32& proof, std::string_view text = "hello") {
    auto message = data::Message::new_public(text);
    // Set before the split, since the packet returned is one of the pieces made from this message.
    message.proof_of_work = proof;
    return data::split_message(message)[1];
}

std::string submit_body(const data::ScrambledMessage& packet) {
    return "{\"packet\":" + data::to_json(packet) + "}";
}

// The message is pasted between quotes without escaping, so it must hold no quotes or backslashes.
std::string submit_answer(std::string_view status_line, bool success, std::string_view message) {
    return status_json(std::string(status_line),
                       std::string("{\"success\":") + (success ? "true" : "false") + ",\"message\":\"" +
                           std::string(message) + "\"}");
}

// Gives each test its own empty store, peer table, link and intake, wired together through
// handlers_. Members are destroyed in reverse order of declaration, so handlers_, which holds the
// intake's submit handler, goes before the intake, and the intake before the link, the table and
// the database handle. Keep that order when adding members.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        database_ = testing::run_async(data::Database::open_instance(":memory:"));
        link_ = std::make_unique<testing::FakeLink>(*peers_, 1, 9001);
        intake_ = std::make_unique<testing::RunningIntake>(database_, peers_);
        // The peers handler stays unset here; GET /peers then answers with an empty list, which is
        // what kPeersResponse expects.
        handlers_.database = database_;
        handlers_.submit = intake_->submit_handler();
    }

    // The packets /submit relayed to the node's one link since the last look.
    std::vector<data::ScrambledMessage> relayed() {
        std::vector<data::ScrambledMessage> packets;
        for (const auto& frame : link_->take_frames()) {
            // Skips the first four bytes of the frame and decodes the rest. Frames that do not
            // decode or hold another kind of message are passed over, so the count covers
            // scrambled packets alone.
            auto message = network::wire::decode_network_message(std::string_view(frame).substr(4));
            if (!message.ok()) continue;
            if (auto* scrambled = std::get_if<network::wire::Scrambled>(&message.value())) {
                packets.push_back(scrambled->packet);
            }
        }
        return packets;
    }

    std::shared_ptr<data::Database> database_;
    std::shared_ptr<network::PeerTable> peers_ = std::make_shared<network::PeerTable>();
    std::unique_ptr<testing::FakeLink> link_;
    std::unique_ptr<testing::RunningIntake> intake_;
    ApiHandlers handlers_;
};

TEST_F(HttpServerTest, AnswersRequestsWithExactBytes) {
    const std::string sync_body = "{\"since_timestamp\":0}";
    // Longer than 8192 bytes by itself, so the head passes that size before any blank line could
    // come.
    const std::string long_header(9000, 'a');
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        // True in the cases that lack a blank line or part of the announced body: there the end of
        // input is what tells the server to go ahead, where an open stream would run into a
        // timeout.
        bool half_close;
        std::string response;
        std::vector<std::string> content_lengths;  // the "Detected Content Length" lines
    };
    // The sync body is 21 bytes long. With the three lengths 10, 20 and abc the last one reads as
    // 0, yet the body is still parsed because it arrived together with the head. With 100
    // announced and 21 sent, the half-close ends the wait and the short body is answered as it
    // stands.
    std::vector<Case> cases = {
        {"peers", {"GET /peers HTTP/1.1\r\nHost: x.onion\r\n\r\n"}, false, kPeersResponse, {}},
        {"peers without version", {"GET /peers\r\n\r\n"}, false, kPeersResponse, {}},
        {"ping", {"GET /ping HTTP/1.1\r\n\r\n"}, false, std::string(kNotFound), {}},
        {"post peers", {"POST /peers HTTP/1.1\r\n\r\n"}, false, std::string(kNotFound), {}},
        {"get submit", {"GET /submit HTTP/1.1\r\n\r\n"}, false, std::string(kNotFound), {}},
        {"get sync", {"GET /sync HTTP/1.1\r\n\r\n"}, false, std::string(kNotFound), {}},
        {"lower-case method", {"get /peers HTTP/1.1\r\n\r\n"}, false, std::string(kNotFound), {}},
        {"query string", {"GET /peers?x=1 HTTP/1.1\r\n\r\n"}, false, std::string(kNotFound), {}},
        {"one word", {"GET\r\n\r\n"}, false, std::string(kInvalid), {}},
        {"empty request", {}, true, std::string(kInvalid), {}},
        {"blank line only", {"\r\n\r\n"}, false, std::string(kInvalid), {}},
        {"unicode space separates", {"GET\xC2\xA0/peers\r\n\r\n"}, false, kPeersResponse, {}},
        {"closed without blank line", {"GET /peers HTTP/1.1\r\n"}, true, kPeersResponse, {}},
        {"head beyond 8192 bytes without blank line", {"GET /peers HTTP/1.1\r\nX-Long: " + long_header}, false,
         kPeersResponse, {}},
        {"three content lengths, last unparsable",
         {"POST /sync HTTP/1.1\r\nContent-Length: 10\r\ncontent-length: 20\r\nCONTENT-LENGTH: abc\r\n\r\n" +
          sync_body},
         false, kEmptySync,
         {"Detected Content Length of : 10", "Detected Content Length of : 20", "Detected Content Length of : 0"}},
        {"plus sign", {"POST /sync HTTP/1.1\r\nContent-Length: +21\r\n\r\n", sync_body}, false, kEmptySync,
         {"Detected Content Length of : 21"}},
        {"spaces around value", {"POST /sync HTTP/1.1\r\nContent-Length:    21  \r\n\r\n", sync_body}, false,
         kEmptySync, {"Detected Content Length of : 21"}},
        {"short body then close", {"POST /sync HTTP/1.1\r\nContent-Length: 100\r\n\r\n", sync_body}, true,
         kEmptySync, {"Detected Content Length of : 100"}},
        {"body in many pieces", {"POST /sync HTTP/1.1\r\nContent-Length: 21\r\n\r\n{\"since_", "timestamp\":", "0}"},
         false, kEmptySync, {"Detected Content Length of : 21"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Exchange result = exchange(c.chunks, c.half_close, handlers_, short_limits());
        EXPECT_EQ(result.response, c.response);
        // The 400 and 404 answers count as handled requests too: they are sent to the client and
        // leave no error line.
        EXPECT_EQ(result.error(), std::nullopt);
        EXPECT_EQ(result.content_length_log(), c.content_lengths);
    }
}

TEST_F(HttpServerTest, HeadArrivingOneByteAtATimeIsRecognised) {
    const std::string request = "GET /peers HTTP/1.1\r\nHost: x.onion\r\n\r\n";
    std::vector<std::string> chunks;
    // Makes one string of length 1 per character, so even the closing blank line is spread over
    // four writes. The request has 38 bytes, hence 37 pauses of 5 ms, at least 185 ms in all,
    // which has to stay below the 300 ms head limit.
    for (char c : request) chunks.emplace_back(1, c);
    const Exchange result = exchange(chunks, false, handlers_, short_limits());
    EXPECT_EQ(result.response, kPeersResponse);
}

TEST_F(HttpServerTest, RefusedRequestsGetNoResponse) {
    // With a minimum of 0 bits, proof of work cannot be the reason a submit case is refused.
    ScopedEnv min_bits("QUORL_MIN_POW_BITS", "0");
    const std::string sync_body = "{\"since_timestamp\":0}";
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        bool half_close;
        // Left empty where the wording is not pinned down; the test then just requires that some
        // error was logged.
        std::string error;
    };
    // Bytes that arrive with the head or body are not cut to Content-Length: "garbage" makes 28
    // bytes where 21 were announced, and the parser refuses the whole. In the UTF-8 cases the
    // index is 1 because the brace takes index 0. The 10 MB body is refused on its announced
    // length, with one byte of it sent. 4294967296 is 2 to the power 32, one more than 32 bits can
    // hold.
    std::vector<Case> cases = {
        {"minus sign reads 0, so the body sent later is not waited for",
         {"POST /sync HTTP/1.1\r\nContent-Length: -5\r\n\r\n", sync_body}, false,
         ""},
        {"bytes after the body", {post("/sync", sync_body).append("garbage")}, false, ""},
        {"invalid UTF-8 in a submit body", {post("/submit", bytes_of({'{', '\xff', '}'}))}, false,
         "Invalid UTF-8 in request body: invalid utf-8 sequence of 1 bytes from index 1"},
        {"truncated UTF-8 in a sync body", {post("/sync", bytes_of({'{', '\xe2', '\x82'}))}, false,
         "Invalid UTF-8 in request body: incomplete utf-8 byte sequence from index 1"},
        {"10 MB body announced", {"POST /submit HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n{"}, false,
         "Request body of 10000000 bytes exceeds the limit of 65536 bytes"},
        {"stalled head", {"GET /peers HTTP/1.1\r\n"}, false, "Timed out reading the request head"},
        {"stalled body", {"POST /sync HTTP/1.1\r\nContent-Length: 50\r\n\r\n{"}, false,
         "Timed out reading the request body"},
        {"sync with only a limit", {post("/sync", "{\"limit\":5}")}, false, "missing field `since_timestamp`"},
        {"since_timestamp beyond 32 bits", {post("/sync", "{\"since_timestamp\":4294967296}")}, false, ""},
        {"fractional since_timestamp", {post("/sync", "{\"since_timestamp\":1.5}")}, false, ""},
        {"submit without packet", {post("/submit", "{}")}, false, "missing field `packet`"},
        {"submit with duplicate packet key", {post("/submit", "{\"packet\":1,\"packet\":2}")}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Exchange result = exchange(c.chunks, c.half_close, handlers_, short_limits());
        EXPECT_EQ(result.response, "");
        ASSERT_TRUE(result.error().has_value());
        if (!c.error.empty()) {
            EXPECT_EQ(*result.error(), c.error);
        }
        // rfind with position 0 looks for a match at the very start, so a result other than 0
        // means the line does not begin with this text.
        for (const auto& line : result.log) EXPECT_NE(line.rfind("Sending response", 0), 0u) << line;
    }
}

TEST_F(HttpServerTest, SubmitOutcomesFollowTheMinimumDifficulty) {
    const auto medium = packet_with_pow(pow_between(8, 24), "medium");  // passes 8, fails 24
    const auto weak = packet_with_pow(pow_between(0, 8), "weak");        // fails 8
    auto bad_sequence = weak;
    // The packets made in these tests number their sequence from 0 to 3, so 4 is the first value
    // outside that range.
    bad_sequence.sequence = 4;
    const std::string stored = submit_answer("HTTP/1.1 200 OK", true, "Packet stored successfully");
    const std::string pow24 =
        submit_answer("HTTP/1.1 403 Forbidden", false, "Rejected packet: insufficient PoW (min_bits=24)");
    const std::string invalid =
        submit_answer("HTTP/1.1 400 Bad Request", false, "Rejected packet: legacy/invalid format");
    struct Case {
        std::optional<std::string> min_bits;
        data::ScrambledMessage packet;
        std::string response;
        bool relayed;
    };
    // The cases share one database and run in this order. Unset, "abc", "-1" and "256" all end up
    // at a minimum of 24 bits, as the answer shows, while "+8" is read as 8. The second submission
    // of medium depends on the first having stored it.
    std::vector<Case> cases = {
        {std::nullopt, medium, pow24, false},
        {"abc", medium, pow24, false},
        {"-1", medium, pow24, false},
        {"256", medium, pow24, false},
        {"+8", weak, submit_answer("HTTP/1.1 403 Forbidden", false, "Rejected packet: insufficient PoW (min_bits=8)"),
         false},
        {"+8", medium, stored, true},
        {"+8", medium, stored, false},  // already stored: answered alike, relayed only once
        {"0", weak, stored, true},
        {std::nullopt, bad_sequence, invalid, false},  // refused before its proof of work is looked at
        {"0", bad_sequence, invalid, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.min_bits.value_or("unset"));
        // Set anew for each case, before the request is served; an empty optional stands for the
        // variable being unset.
        ScopedEnv env("QUORL_MIN_POW_BITS", c.min_bits);
        const Exchange result = exchange({post("/submit", submit_body(c.packet))}, false, handlers_, short_limits());
        EXPECT_EQ(result.response, c.response);
        EXPECT_EQ(result.error(), std::nullopt);
        // Looking at the relayed packets also clears them, so the result is kept for both checks
        // and the next case starts from nothing.
        const auto relayed_packets = relayed();
        EXPECT_EQ(relayed_packets.size(), c.relayed ? 1u : 0u);
        if (c.relayed && !relayed_packets.empty()) {
            EXPECT_EQ(relayed_packets.front().packet_seed, c.packet.packet_seed);
        }
    }
    // Starts below 0 to take in rows with any non-negative time. Two rows remain, medium and weak:
    // the repeated submission added none and the refused packets were not stored.
    const auto rows = testing::run_async(database_->packets_since(-1));
    EXPECT_EQ(rows.size(), 2u);
}

TEST_F(HttpServerTest, SubmitWithoutDatabaseOrWithFailingStorage) {
    ScopedEnv env("QUORL_MIN_POW_BITS", "0");
    // Built once and sent three times, so each exchange submits the very same packet.
    const std::string request = post("/submit", submit_body(packet_with_pow(data::Bytes32{})));

    // Default handlers have no database. That is reported by closing without an answer and logging
    // an error, unlike a database that fails, which is answered with a 500.
    ApiHandlers no_database;
    const Exchange missing = exchange({request}, false, no_database, short_limits());
    EXPECT_EQ(missing.response, "");
    EXPECT_EQ(missing.error(), "Database not initialized");

    // Dropping the table makes the next store fail with SQLite's own message, which is then
    // expected in both the answer and the log.
    testing::run_async(database_->run([](data::SqliteConnection& c) { c.execute("DROP TABLE scrambled_messages"); }));
    const Exchange failing = exchange({request}, false, handlers_, short_limits());
    const std::string sqlite_error = "no such table: scrambled_messages";
    EXPECT_EQ(failing.response, status_json("HTTP/1.1 500 Internal Server Error",
                                            "{\"success\":false,\"message\":\"Storage failed: " + sqlite_error + "\"}"));
    EXPECT_NE(std::find(failing.log.begin(), failing.log.end(), "Failed to store packet: " + sqlite_error),
              failing.log.end());
    // A failed store does not stop the packet: it is relayed all the same, once.
    EXPECT_EQ(relayed().size(), 1u);

    // The same failure again: the same answer, but the episode was logged already and the
    // packet relayed already.
    const Exchange again = exchange({request}, false, handlers_, short_limits());
    EXPECT_EQ(again.response, failing.response);
    EXPECT_EQ(std::find(again.log.begin(), again.log.end(), "Failed to store packet: " + sqlite_error),
              again.log.end());
    EXPECT_TRUE(relayed().empty());
}

// 3,000 packets stored in one second come back exactly once each over pages that continue
// after the last seed; a request without after_seed is answered as before, from the start.
TEST_F(HttpServerTest, SyncPagesACrowdedSecondExactlyOnce) {
    constexpr std::uint32_t kCrowd = 3000;
    std::vector<data::ScrambledMessage> packets;
    for (std::uint32_t i = 0; i < kCrowd; ++i) {
        data::ScrambledMessage p;
        p.sequence = static_cast<std::uint8_t>(i % 4);
        // Writes the four bytes of i, lowest first, into chain_link, so that each packet differs:
        // i = 258 gives 2, 1, 0, 0. The seed derived from it then identifies the packet when the
        // pages are counted.
        for (int b = 0; b < 4; ++b) p.chain_link[b] = static_cast<std::uint8_t>(i >> (8 * b));
        p.packet_seed = data::derive_packet_seed(p.chain_link, p.sequence);
        p.received_at = 1'700'000'000;
        packets.push_back(p);
    }
    ASSERT_EQ(testing::run_async(database_->store_packets(packets)), packets.size());
    // Sends one request and parses what follows the blank line. It returns a value, so it cannot
    // use ASSERT; on a bad body it records the failure and returns no packets, which also ends the
    // paging loop below.
    auto page_of = [&](const SyncRequest& request) {
        const Exchange result = exchange({post("/sync", to_json(request))}, false, handlers_, short_limits());
        const auto at = result.response.find("\r\n\r\n");
        EXPECT_NE(at, std::string::npos);
        auto body = sync_response_from_json(result.response.substr(at + 4));
        EXPECT_TRUE(body.ok());
        return body.ok() ? body->packets : std::vector<data::ScrambledMessage>{};
    };

    std::set<data::Bytes32> seen;
    std::size_t answered = 0;
    SyncRequest request{1'699'999'999, 1000u, std::nullopt};
    // Three pages of 1000 and an empty fourth are expected. The bound of 10 stops the loop should
    // paging fail to advance.
    for (int page = 0; page < 10; ++page) {
        auto rows = page_of(request);
        if (rows.empty()) break;
        answered += rows.size();
        for (const auto& row : rows) seen.insert(row.packet_seed);
        // Both fields move to the last row received. The timestamp alone would skip the rest of
        // the crowded second, since a plain request returns strictly later packets; the seed says
        // where within that second to go on.
        request.since_timestamp = *rows.back().received_at;
        request.after_seed = rows.back().packet_seed;
    }
    // The first number counts repeats and the second does not, so both being 3000 means nothing
    // was lost and nothing came twice.
    EXPECT_EQ(answered, kCrowd);
    EXPECT_EQ(seen.size(), kCrowd);

    // An older client's request: the first page of that second, the same each time.
    const SyncRequest old_style{1'699'999'999, 1000u, std::nullopt};
    const auto first = page_of(old_style);
    ASSERT_EQ(first.size(), 1000u);
    EXPECT_EQ(page_of(old_style), first);
    // Asking from the crowded second itself, without a seed, finds nothing, because the comparison
    // excludes that second.
    EXPECT_TRUE(page_of(SyncRequest{1'700'000'000, 1000u, std::nullopt}).empty());
}

TEST_F(HttpServerTest, SyncReturnsPacketsAfterTheTimestamp) {
    auto message = data::Message::new_public("sync");
    // These packets go straight into the database and not through /submit, so a zero proof of work
    // will do.
    message.proof_of_work = data::Bytes32{};
    auto packets = data::split_message(message);
    std::vector<data::ScrambledMessage> stored;
    for (int i = 0; i < 3; ++i) {
        packets[i].received_at = 5 * (i + 1);  // 5, 10, 15
        stored.push_back(packets[i]);
        EXPECT_TRUE(testing::run_async(database_->store_packet(packets[i])));
    }
    // Builds the expected body from the stored packets at the given indexes, in that order.
    // total_count is the number of packets in this answer, not of all that match: limit 1 gives 1
    // even where three packets qualify.
    auto body_of = [&](std::vector<int> indexes) {
        std::string body = "{\"packets\":[";
        for (std::size_t i = 0; i < indexes.size(); ++i) {
            if (i != 0) body += ",";
            body += data::to_json(stored[indexes[i]]);
        }
        return body + "],\"total_count\":" + std::to_string(indexes.size()) + "}";
    };
    struct Case {
        std::string body;
        std::string response;
    };
    // The bound is exclusive: 5 returns the packets at 10 and 15, 4 with limit 1 returns the
    // oldest match at 5, and 15 returns none. A null limit counts as absent, a limit of 0 gives an
    // empty answer, and unknown keys, key order and surrounding whitespace make no difference.
    std::vector<Case> cases = {
        {"{\"since_timestamp\":5}", ok_json(body_of({1, 2}))},
        {"{\"since_timestamp\":5,\"limit\":null}", ok_json(body_of({1, 2}))},
        {"{\"limit\":1,\"since_timestamp\":4}", ok_json(body_of({0}))},
        {"{\"since_timestamp\":-2147483648,\"limit\":4294967295,\"other\":[1]}", ok_json(body_of({0, 1, 2}))},
        {" {\"since_timestamp\":0,\"limit\":0} \n", kEmptySync},
        {"{\"since_timestamp\":15}", kEmptySync},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const Exchange result = exchange({post("/sync", c.body)}, false, handlers_, short_limits());
        EXPECT_EQ(result.response, c.response);
        EXPECT_EQ(result.error(), std::nullopt);
    }
}

// With after_row the answer follows the order packets were stored in, whatever their
// received_at says (a clock stepped back stamps later packets lower); last_row is where the
// next page starts, and a row past the whole store is answered with the store's newest row.
TEST_F(HttpServerTest, SyncByRowFollowsStorageOrderWhateverTheClock) {
    auto message = data::Message::new_public("rows");
    message.proof_of_work = data::Bytes32{};
    auto packets = data::split_message(message);
    std::vector<data::ScrambledMessage> stored;
    // stored.size() is the index of the next packet, so it has to be read before push_back. The
    // time is set before the copy is made, since the expected JSON is built from that copy. In the
    // fresh store the packets become rows 1, 2 and 3.
    for (std::int32_t at : {100, 50, 200}) {
        packets[stored.size()].received_at = at;
        stored.push_back(packets[stored.size()]);
        EXPECT_TRUE(testing::run_async(database_->store_packet(stored.back())));
    }
    // As in the timestamp test, but with last_row at the end, a field that answers to requests
    // without after_row do not carry.
    auto body_of = [&](std::vector<int> indexes, int last_row) {
        std::string body = "{\"packets\":[";
        for (std::size_t i = 0; i < indexes.size(); ++i) {
            if (i != 0) body += ",";
            body += data::to_json(stored[indexes[i]]);
        }
        return body + "],\"total_count\":" + std::to_string(indexes.size()) +
               ",\"last_row\":" + std::to_string(last_row) + "}";
    };
    struct Case {
        std::string body;
        std::string response;
    };
    // The timestamp filters while the row number orders. From 60 and row 0, row 1 (time 100) and
    // row 3 (time 200) match and row 2 (time 50) drops out. If nothing matches, last_row still
    // moves to the newest row, 3, so the client need not ask for the same stretch again; with
    // limit 0 it stays at the row asked for.
    std::vector<Case> cases = {
        {R"({"since_timestamp":0,"after_row":0})", ok_json(body_of({0, 1, 2}, 3))},
        {R"({"since_timestamp":0,"limit":2,"after_row":0})", ok_json(body_of({0, 1}, 2))},
        {R"({"since_timestamp":0,"limit":2,"after_row":2})", ok_json(body_of({2}, 3))},
        {R"({"since_timestamp":60,"after_row":0})", ok_json(body_of({0, 2}, 3))},
        // A position behind the window starts at the window's first row, in storage order.
        {R"({"since_timestamp":150,"after_row":0})", ok_json(body_of({2}, 3))},
        {R"({"since_timestamp":60,"after_row":1})", ok_json(body_of({2}, 3))},
        {R"({"since_timestamp":300,"after_row":0})", ok_json(body_of({}, 3))},
        // after_seed means nothing by row.
        {to_json(SyncRequest{0, std::nullopt, stored[2].packet_seed, 0}), ok_json(body_of({0, 1, 2}, 3))},
        {R"({"since_timestamp":0,"after_row":3})", ok_json(body_of({}, 3))},
        {R"({"since_timestamp":0,"after_row":9000})", ok_json(body_of({}, 3))},
        {R"({"since_timestamp":0,"limit":0,"after_row":1})", ok_json(body_of({}, 1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const Exchange result = exchange({post("/sync", c.body)}, false, handlers_, short_limits());
        EXPECT_EQ(result.response, c.response);
        EXPECT_EQ(result.error(), std::nullopt);
    }
}

// However large the limit, one /sync answers at most kMaxSyncPackets packets.
TEST_F(HttpServerTest, SyncAnswersAtMostTheMaximumWhateverTheLimit) {
    std::vector<data::ScrambledMessage> packets;
    // Five packets more than the maximum, so an answer that ignored the cap would show a higher
    // count.
    for (std::uint32_t i = 0; i < kMaxSyncPackets + 5; ++i) {
        data::ScrambledMessage p;
        p.sequence = static_cast<std::uint8_t>(i % 4);
        for (int b = 0; b < 4; ++b) p.chain_link[b] = static_cast<std::uint8_t>(i >> (8 * b));
        p.packet_seed = data::derive_packet_seed(p.chain_link, p.sequence);
        packets.push_back(p);
    }
    ASSERT_EQ(testing::run_async(database_->store_packets(packets)), packets.size());
    struct Case {
        std::string body;
        std::size_t expected;
    };
    // A missing limit is capped like a huge one, while a limit below the cap is followed as given.
    const std::vector<Case> cases = {
        {"{\"since_timestamp\":0,\"limit\":4294967295}", kMaxSyncPackets},
        {"{\"since_timestamp\":0,\"limit\":1001}", kMaxSyncPackets},
        {"{\"since_timestamp\":0}", kMaxSyncPackets},
        {"{\"since_timestamp\":0,\"limit\":7}", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const Exchange result = exchange({post("/sync", c.body)}, false, handlers_, short_limits());
        const auto at = result.response.find("\r\n\r\n");
        ASSERT_NE(at, std::string::npos);
        auto body = sync_response_from_json(result.response.substr(at + 4));
        ASSERT_TRUE(body.ok());
        EXPECT_EQ(body->packets.size(), c.expected);
        // Counts the packets in the answer, not the larger number in the store.
        EXPECT_EQ(body->total_count, c.expected);
    }
}

TEST_F(HttpServerTest, LogsEachStepOfARequest) {
    const Exchange peers = exchange({"GET /peers HTTP/1.1\r\n\r\n"}, false, handlers_, short_limits());
    // The response is 83 bytes: 17 for the status line, 32 and 20 for the two headers, 2 for the
    // blank line and 12 for the body. That is under 100, so the logged excerpt holds all of it.
    const std::vector<std::string> expected = {
        "Handling new HTTP request",
        "Received HTTP request: GET /peers HTTP/1.1\r\n\r\n",
        "Processing GET request to /peers",
        "Calling handle_peers_request",
        "Generated response: " + kPeersResponse.substr(0, 100),
        "Sending response of 83 bytes",
        "Response written, flushing",
        "Response sent, closing stream",
        "Stream closed successfully",
    };
    EXPECT_EQ(peers.log, expected);

    const Exchange invalid = exchange({"GET\r\n\r\n"}, false, handlers_, short_limits());
    // An invalid request ends the log after these two lines; the 400 answer itself is not logged
    // as a response being sent.
    EXPECT_EQ(invalid.log, (std::vector<std::string>{"Handling new HTTP request", "Received HTTP request: GET\r\n\r\n"}));

    // The request is logged lossily decoded and cut at 200 characters.
    const std::string long_path = "/" + std::string(300, 'p');
    const Exchange cut = exchange({"GET " + long_path + " \xff\r\n\r\n"}, false, handlers_, short_limits());
    ASSERT_GE(cut.log.size(), 2u);
    // "GET " takes 4 of the 200 characters and leaves 196 for the path, so the invalid byte behind
    // the path is beyond the cut and does not appear.
    EXPECT_EQ(cut.log[1], "Received HTTP request: GET " + long_path.substr(0, 196));
    const Exchange lossy = exchange({"GET /\xff HTTP/1.1\r\n\r\n"}, false, handlers_, short_limits());
    ASSERT_GE(lossy.log.size(), 3u);
    // The path in this line is decoded the same way: the invalid byte becomes U+FFFD, written as
    // the bytes EF BF BD.
    EXPECT_EQ(lossy.log[2], "Processing GET request to /\xEF\xBF\xBD");
}

// Peers announce their onion address as text that nobody checked: only well-formed ones are
// served, in their canonical form, so no client is sent out of onion space.
TEST_F(HttpServerTest, PeersComeFromTheProviderOnlyWellFormedOnionAddresses) {
    data::Bytes32 key{};
    // Any fixed key will do: the address is derived from it, so its checksum is right.
    key.fill(7);
    const std::string good = onion_address_of_key(key);
    std::string upper = good;
    // toupper is defined for unsigned char values and EOF, hence the cast before the call.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Captures copies, because the callable is copied into the handlers and runs later, inside the
    // served stream.
    handlers_.peers = [good, upper]() -> asio::awaitable<std::vector<TorPeerInfo>> {
        co_return std::vector<TorPeerInfo>{{"", std::nullopt, good},
                                           {"", std::nullopt, "example.com"},
                                           {"", std::nullopt, std::string(56, 'a') + ".onion"},  // bad checksum
                                           {"", std::nullopt, "\x1b]0;owned\x07"},
                                           {"", std::nullopt, std::nullopt},
                                           {"", std::nullopt, upper}};
    };
    const Exchange result = exchange({"GET /peers HTTP/1.1\r\n\r\n"}, false, handlers_, short_limits());
    const std::string entry = "{\"addr\":\"\",\"listening_addr\":null,\"onion_address\":\"" + good + "\"}";
    // Of six entries two survive, the good address and its upper-case form. Both appear in lower
    // case and in the provider's order; equal addresses are not merged.
    EXPECT_EQ(result.response, ok_json("{\"peers\":[" + entry + "," + entry + "]}"));
}

}  // namespace
}  // namespace quorl::api
