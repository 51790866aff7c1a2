/*
 * Runs the HTTP client against a scripted SOCKS5 proxy on a unix socket, so the exact bytes it
 * sends and its handling of each reply can be checked without tor. The fixture's run() binds the
 * socket, starts the proxy as a coroutine and then awaits the client on the same executor. The
 * proxy notes what it saw in its own fields, which a test reads once run() has returned. A second
 * proxy within one test needs a new socket path first. The splitting of a response into head and
 * body is tested apart, on plain strings.
 */
#include "api/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/run_async.h"
#include "support/socks5_server.h"
#include "support/temp_dir.h"
#include "util/deadline.h"
#include "api/get_peers.h"
#include "util/error.h"

namespace quorl::api {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace std::chrono_literals;

TEST(ExtractBody, TakesEverythingAfterTheFirstBlankLine) {
    struct Case {
        std::string response;
        std::string body;
    };
    // A line counts as blank when it holds nothing but white space, and it may end in CRLF or a
    // bare LF. In "HTTP/1.1 200 OK\r\n \t \r\nbody" the second line is such a line, so "body" is
    // left. Later blank lines belong to the body. Without a blank line the result is empty; the
    // line end after a lone status line does not make one.
    std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"peers\":[]}", "{\"peers\":[]}"},
        {"HTTP/1.1 404 Not Found\r\n\r\nEndpoint not found", "Endpoint not found"},
        {"HTTP/1.1 400 Bad Request\r\n\r\nInvalid HTTP request", "Invalid HTTP request"},
        {"HTTP/1.1 200 OK\r\n", ""},
        {"HTTP/1.1 200 OK", ""},
        {"", ""},
        {"HTTP/1.1 200 OK\r\n\r\n", ""},
        {"HTTP/1.1 200 OK\r\n\r\nline1\nline2\r\n\r\nline4\n", "line1\nline2\r\n\r\nline4\n"},
        {"HTTP/1.1 200 OK\r\n \t \r\nbody", "body"},
        {"HTTP/1.1 200 OK\n\nbody", "body"},
        {"\nbody", "body"},
        {"A\r\nB\r\n\r\n", ""},
        // A line of Unicode white space (U+00A0) counts as blank.
        {"A\n\xC2\xA0\nbody", "body"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_body(c.response), c.body) << c.response;
}

// A SOCKS5 proxy and HTTP server in one, on a unix socket, recording what clients did.
struct FakeProxy {
    // Answer reads the whole request before replying; ResetMidResponse sends its response while
    // part of the request is still unread, then closes.
    enum class Mode { Answer, ResetMidResponse };
    // Any code but 0 is sent as the SOCKS5 reply and ends the session before HTTP begins.
    std::uint8_t reply_code = 0;
    Mode mode = Mode::Answer;
    std::string response;
    // Used in ResetMidResponse mode. It must be smaller than the request, since with no byte left
    // unread the close would not reset the stream.
    std::size_t reset_after_request_bytes = 0;

    // These three gain one entry per session, in order of acceptance, even when the proxy refuses
    // the connection; requests grows just in Answer mode.
    std::vector<std::string> usernames;
    std::vector<std::string> hosts;
    std::vector<std::uint16_t> ports;
    std::vector<std::string> requests;
    bool half_closed = false;

    // Streams are served one after another: the next is not accepted until the current session has
    // ended.
    asio::awaitable<void> serve(stream_protocol::acceptor& acceptor, int connections) {
        for (int i = 0; i < connections; ++i) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            co_await session(socket);
        }
    }


    asio::awaitable<void> session(stream_protocol::socket& s) {
        auto request_head = co_await testing::read_socks5_request(s);
        // The bytes mean version 5, one method offered, and that method is 0x02, username and
        // password. The client must not offer to go without credentials.
        EXPECT_EQ(request_head.greeting, std::string("\x05\x01\x02", 3));
        usernames.push_back(request_head.username);
        hosts.push_back(request_head.host);
        ports.push_back(request_head.port);
        co_await asio::async_write(s, asio::buffer(testing::socks5_reply(reply_code)), asio::use_awaitable);
        if (reply_code != 0) co_return;
        if (mode == Mode::ResetMidResponse) {
            // Closing with a byte of the request unread makes the kernel reset the stream.
            co_await testing::read_exactly(s, reset_after_request_bytes);
            // The client gets the start of a response before the stream breaks, so the failure
            // falls into the reading phase and not into connecting.
            co_await asio::async_write(s, asio::buffer(response), asio::use_awaitable);
            s.close();
            co_return;
        }
        std::string request;
        std::array<char, 4096> buffer;
        // A request can arrive in pieces, so this reads until the head and the announced body are
        // both there. A GET has no Content-Length and is complete at header_end + 4; a POST
        // announcing 33 bytes needs 33 more. The 16 below is the length of "Content-Length: ".
        for (;;) {
            auto header_end = request.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                std::size_t length = 0;
                if (auto at = request.find("Content-Length: "); at != std::string::npos) {
                    length = std::stoul(request.substr(at + 16));
                }
                if (request.size() >= header_end + 4 + length) break;
            }
            auto n = co_await s.async_read_some(asio::buffer(buffer), asio::use_awaitable);
            request.append(buffer.data(), n);
        }
        requests.push_back(request);
        // A client that half-closes after its request loses the response through tor.
        auto [ec, n] = co_await io_before(std::chrono::steady_clock::now() + 100ms, [&](auto token) {
            return s.async_read_some(asio::buffer(buffer), token);
        });
        // Running into the 100 ms limit is the expected course and leaves the flag alone; an end
        // of stream here means the client shut down its sending side.
        if (ec == asio::error::eof) half_closed = true;
        co_await asio::async_write(s, asio::buffer(response), asio::use_awaitable);
        s.close();
    }
};

class HttpClientTest : public ::testing::Test {
protected:
    // A socket path not bound yet, for a test that starts a second proxy.
    void use_fresh_socket() { socket_path_ = dir_.file("socks-" + std::to_string(++sockets_) + ".sock"); }

    // Runs `client` against the proxy, which serves `connections` streams.
    template <class T>
    T run(FakeProxy& proxy, int connections, asio::awaitable<T> client) {
        // The lambda's captures live in `both` itself, which stays in scope until run_async has
        // returned.
        auto both = [&, connections]() -> asio::awaitable<T> {
            // The acceptor is listening before the client starts, so the connection attempt cannot
            // come too early. The `client` argument does no work until it is awaited below.
            stream_protocol::acceptor acceptor(co_await asio::this_coro::executor,
                                               stream_protocol::endpoint(socket_path_));
            auto server = [&proxy, &acceptor, connections]() -> asio::awaitable<void> {
                co_await proxy.serve(acceptor, connections);
            };
            // co_spawn is given the callable, not a call of it, so the captures stay alive with
            // the coroutine. With detached, an exception in the proxy does not reach the test,
            // which judges by the recorded fields.
            asio::co_spawn(co_await asio::this_coro::executor, std::move(server), asio::detached);
            // An exception from the client passes through here and out of run(), which the failure
            // tests rely on.
            co_return co_await std::move(client);
        };
        return testing::run_async(both());
    }

    testing::TempDir dir_{"quorl-http-client"};
    int sockets_ = 0;
    // Must be declared after dir_, because members are initialized in order of declaration and
    // this one calls dir_.file().
    std::string socket_path_ = dir_.file("socks.sock");
};

// Has the shape of a version 3 onion name, 56 base32 characters before the suffix. The proxy just
// records it, so no such service has to exist.
const std::string kHost = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz2345.onion";

TEST_F(HttpClientTest, GetSendsTheExactRequestLogsAndReturnsTheBody) {
    FakeProxy proxy;
    proxy.response = "HTTP/1.1 404 Not Found\r\n\r\nEndpoint not found";
    testing::LogCapture logs(log::kTorClient);
    auto body = run(proxy, 1, http_get(tor_client_for_socks(socket_path_), kHost, "/ping"));
    // A 404 is not an error at this level: the caller gets the body whatever the status says.
    EXPECT_EQ(body, "Endpoint not found");
    ASSERT_EQ(proxy.requests.size(), 1u);
    EXPECT_EQ(proxy.requests[0], "GET /ping HTTP/1.1\r\nHost: " + kHost + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(proxy.hosts, std::vector<std::string>{kHost});
    EXPECT_EQ(proxy.ports, std::vector<std::uint16_t>{80});
    EXPECT_FALSE(proxy.half_closed);
    // The 44 bytes are the response as received: 22 for the status line, 4 for the two line ends
    // and 18 for the body. The logged text differs, as each control character becomes U+FFFD.
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Request sent, reading response...",
                                                         "Response received: 44 bytes",
                                                         // The node's text, made inert: CR and LF shown as U+FFFD.
                                                         "Response str: HTTP/1.1 404 Not Found\uFFFD\uFFFD\uFFFD\uFFFD"
                                                         "Endpoint not found"}));
}

TEST_F(HttpClientTest, PostSendsTheExactRequestWithoutLogLines) {
    FakeProxy proxy;
    proxy.response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    testing::LogCapture logs(log::kTorClient);
    std::string json = R"({"since_timestamp":0,"limit":100})";
    auto body = run(proxy, 1, http_post_json(tor_client_for_socks(socket_path_), kHost, "/sync", json));
    EXPECT_EQ(body, "{}");
    ASSERT_EQ(proxy.requests.size(), 1u);
    // Content-Length is the byte count of the JSON text, 33 for this one.
    EXPECT_EQ(proxy.requests[0], "POST /sync HTTP/1.1\r\nHost: " + kHost +
                                     "\r\nContent-Type: application/json\r\nContent-Length: 33\r\nConnection: close\r\n\r\n" +
                                     json);
    EXPECT_FALSE(proxy.half_closed);
    EXPECT_TRUE(logs.messages().empty());
}

TEST_F(HttpClientTest, EveryRequestUsesFreshCredentials) {
    FakeProxy proxy;
    proxy.response = "HTTP/1.1 200 OK\r\n\r\n{\"peers\":[]}";
    auto client = tor_client_for_socks(socket_path_);
    // Both requests share one client object, so differing usernames show that credentials are made
    // per request, not per client. Tor by default keeps streams with different SOCKS credentials
    // on separate circuits.
    auto twice = [client]() -> asio::awaitable<int> {
        co_await http_get(client, kHost, "/peers");
        co_await http_post_json(client, kHost, "/submit", "{}");
        co_return 0;
    };
    // The count must match the two requests inside `twice`, or the second would find nobody to
    // accept it.
    run(proxy, 2, twice());
    ASSERT_EQ(proxy.usernames.size(), 2u);
    EXPECT_NE(proxy.usernames[0], proxy.usernames[1]);
    EXPECT_FALSE(proxy.usernames[0].empty());
}

TEST_F(HttpClientTest, FailuresCarryTheirTexts) {
    struct Case {
        std::string name;
        std::uint8_t reply_code;
        FakeProxy::Mode mode;
        std::string response;
        std::string error_prefix;
    };
    // The first two rows fail in the SOCKS5 reply, the third on a body byte, 0xFF, that cannot
    // occur in UTF-8, and the last while reading. Expected texts are prefixes because the reset
    // message goes on with details that are not fixed here.
    std::vector<Case> cases = {
        {"descriptor missing", 0xF0, FakeProxy::Mode::Answer, "",
         "Failed to connect to " + kHost + ": SOCKS5 error 0xF0: onion service descriptor can not be found"},
        {"introduction failed", 0xF2, FakeProxy::Mode::Answer, "",
         "Failed to connect to " + kHost + ": SOCKS5 error 0xF2: onion service introduction failed"},
        {"invalid utf-8", 0, FakeProxy::Mode::Answer, "HTTP/1.1 200 OK\r\n\r\n\xff", "invalid utf-8 sequence"},
        {"reset", 0, FakeProxy::Mode::ResetMidResponse, "HTTP/1.1 200 OK\r\n", "Unexpected Tor error reading response: "},
    };
    for (const auto& c : cases) {
        // Closing an acceptor does not remove its socket file, so binding the same path again in
        // the next round would fail.
        use_fresh_socket();
        FakeProxy proxy;
        proxy.reply_code = c.reply_code;
        proxy.mode = c.mode;
        proxy.response = c.response;
        // Exactly one byte short of the GET request the client sends, which leaves the single
        // unread byte that causes the reset.
        proxy.reset_after_request_bytes =
            std::string("GET /peers HTTP/1.1\r\nHost: " + kHost + "\r\nConnection: close\r\n\r\n").size() - 1;
        try {
            run(proxy, 1, http_get(tor_client_for_socks(socket_path_), kHost, "/peers"));
            // Reached when the call above returns normally, so a missing exception counts as a
            // failure too.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.error_prefix.size()), c.error_prefix) << c.name << ": " << e.what();
        }
    }
    try {
        // Nothing was ever bound to this path, so the request runs without a proxy and must fail
        // on connecting.
        testing::run_async(http_get(tor_client_for_socks(dir_.file("missing.sock")), kHost, "/peers"));
        ADD_FAILURE() << "no proxy: no error";
    } catch (const Error& e) {
        // rfind with start position 0 can match just at the beginning, so this is a prefix test.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to connect to " + kHost + ": cannot reach tor's SOCKS socket", 0), 0u)
            << e.what();
    }
}

TEST_F(HttpClientTest, GetPeersParsesTheListOrFails) {
    FakeProxy proxy;
    proxy.response =
        "HTTP/1.1 200 OK\r\n\r\n{\"peers\":[{\"addr\":\"\",\"listening_addr\":null,\"onion_address\":\"x.onion\"},"
        "{\"addr\":\"1.2.3.4:7337\"}]}";
    auto peers = run(proxy, 1, get_peers(tor_client_for_socks(socket_path_), kHost));
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].onion_address, "x.onion");
    EXPECT_EQ(peers[1].addr, "1.2.3.4:7337");
    // The second peer has no onion_address member at all, which reads as nullopt rather than an
    // empty string.
    EXPECT_EQ(peers[1].onion_address, std::nullopt);
    EXPECT_EQ(proxy.requests.at(0).substr(0, 17), "GET /peers HTTP/1");

    use_fresh_socket();
    FakeProxy bad;
    bad.response = "HTTP/1.1 200 OK\r\n";  // no blank line: empty body, which is no JSON
    // A body that cannot be parsed has to surface as an Error, so that a caller can tell it from a
    // node that knows no peers.
    EXPECT_THROW(run(bad, 1, get_peers(tor_client_for_socks(socket_path_), kHost)), Error);
}

}  // namespace
}  // namespace quorl::api
