/*
 * Checks TorProcess against real tor processes, and the torrc text it renders without starting
 * one. The first test puts serve_http() behind an onion service and reaches it through a second
 * tor; the next provokes failing starts and compares their error texts. Both choose tor's
 * configuration through environment variables that must be set before a start, and both end by
 * waiting until no tor is left under the test's directory. The last test calls render_torrc()
 * directly, so its paths need not exist.
 */
#include "tor/tor_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "integration/support/private_tor_network.h"
#include "integration/support/process_runner.h"
#include "integration/support/run_on_runtime.h"
#include "api/http_client.h"
#include "api/tor_client.h"
#include "api/get_peers.h"
#include "util/error.h"
#include "support/scoped_env.h"

namespace quorl::tor {
namespace {

namespace asio = boost::asio;
using namespace quorl::api;
namespace fs = std::filesystem;
using asio::local::stream_protocol;
using namespace std::chrono_literals;

using quorl::testing::ScopedEnv;

// Answers every stream like a node would: {"peers":[]} for GET /peers, the request body echoed
// for a POST, "Endpoint not found" otherwise; then closes.
asio::awaitable<void> serve_http(std::shared_ptr<stream_protocol::acceptor> acceptor) {
    // Connections are served one after another, and each socket closes when its iteration ends.
    // The loop finishes once accept fails, which is how closing the acceptor stops it.
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        std::string request;
        std::array<char, 4096> buffer;
        for (;;) {
            // A request can arrive in several pieces, so the collected text is searched again
            // after each read.
            auto head_end = request.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                // Without a Content-Length the body counts as empty, so a GET is complete at its
                // blank line.
                std::size_t length = 0;
                // 16 is the length of "Content-Length: ", and stoul stops at the first character
                // after the digits.
                if (auto at = request.find("Content-Length: "); at != std::string::npos) length = std::stoul(request.substr(at + 16));
                // The 4 covers the blank line's "\r\n\r\n". With head_end at 60 and a body of 34
                // bytes, the request is complete at 98 bytes.
                if (request.size() >= head_end + 4 + length) break;
            }
            auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (read_ec) break;
            request.append(buffer.data(), n);
        }
        // The space after /peers makes the path match exactly: "GET /peers/x" falls through to the
        // last answer.
        std::string body = request.starts_with("GET /peers ") ? std::string(R"({"peers":[]})")
                           : request.starts_with("POST ")     ? request.substr(request.find("\r\n\r\n") + 4)
                                                              : std::string("Endpoint not found");
        // The status is 200 for unknown paths too, so the test tells the answers apart by their
        // body.
        std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        // as_tuple returns a write error as a value, so a client that has left does not end the
        // accept loop with an exception.
        co_await asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
    }
}

TEST(TorProcess, OnionServiceIsReachableAndKeepsItsAddressWithItsKey) {
    const auto& network = testing::PrivateTorNetwork::shared();
    ScopedEnv tor_config("QUORL_TOR_CONFIG", network.join_config());
    testing::TempHome dir;
    std::string socket_path = dir.path() + "/http.sock";
    pid_t service_pid = 0, client_pid = 0;

    testing::run_on_runtime([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // The socket is bound and listening before the service is added, so tor has a target to
        // connect to from the first stream.
        auto acceptor = std::make_shared<stream_protocol::acceptor>(executor, stream_protocol::endpoint(socket_path));
        // serve_http() receives its own shared_ptr, which keeps the acceptor alive for as long as
        // the detached loop runs.
        auto server = [acceptor]() -> asio::awaitable<void> { co_await serve_http(acceptor); };
        asio::co_spawn(executor, std::move(server), asio::detached);

        TorConfig config;
        config.data_directory = dir.path() + "/service";
        config.cache_directory = dir.path() + "/service/cache";
        auto service_tor = co_await TorProcess::start(config);
        service_pid = service_tor->pid();
        // Requests are built outside co_await: g++ 12 cannot put braced lists into a coroutine frame.
        AddOnionRequest fresh;
        // Port 80 of the onion address is forwarded to the Unix socket that serve_http() listens
        // on.
        fresh.ports.push_back("80,unix:" + socket_path);
        auto service = co_await service_tor->add_onion(fresh);
        // A version 3 id is base32 of 35 bytes (key, checksum and version): 280 bits at 5 bits a
        // character make 56.
        EXPECT_EQ(service.service_id.size(), 56u);
        // gtest's ASSERT macros use a plain return, which a coroutine does not allow, so the
        // failure is added by hand before co_return.
        if (!service.private_key) {
            ADD_FAILURE() << "tor returned no key for a new service";
            co_return;
        }
        EXPECT_EQ(service.private_key->rfind("ED25519-V3:", 0), 0u);
        // A client finds the service through its descriptor, so the upload has to come before the
        // first request.
        EXPECT_TRUE(co_await service_tor->wait_descriptor_uploaded(service.service_id, 60s));

        // The client is a second tor with directories of its own, so its requests cross the
        // private network to reach the service.
        auto client = co_await init_tor_client(dir.path() + "/client");
        client_pid = client->tor->pid();
        EXPECT_TRUE(fs::is_directory(dir.path() + "/client/tor_state"));
        EXPECT_TRUE(fs::is_directory(dir.path() + "/client/tor_cache"));
        std::string onion = service.onion_address();
        auto peers = co_await get_peers(client, onion);
        EXPECT_TRUE(peers.empty());
        EXPECT_EQ(co_await http_get(client, onion, "/ping"), "Endpoint not found");
        std::string json = R"({"since_timestamp":0,"limit":null})";
        // The server echoes a POST body, so equality shows that the JSON went through unchanged in
        // both directions.
        EXPECT_EQ(co_await http_post_json(client, onion, "/sync", json), json);

        // The stored key brings back the same address; tor then returns no new key.
        co_await service_tor->del_onion(service.service_id);
        AddOnionRequest stored = fresh;
        // The returned string already has the "ED25519-V3:" type in front, the form in which tor
        // takes a key back.
        stored.key = service.private_key;
        // The service was deleted first because tor refuses a key that a running service is using.
        auto again = co_await service_tor->add_onion(stored);
        EXPECT_EQ(again.service_id, service.service_id);
        EXPECT_FALSE(again.private_key.has_value());

        // Refusals carry tor's reply.
        try {
            AddOnionRequest bad_key = fresh;
            // The type prefix is the same as in a real key, so the refusal concerns what follows
            // it.
            bad_key.key = "ED25519-V3:bm90IGEga2V5";
            co_await service_tor->add_onion(bad_key);
            ADD_FAILURE() << "a bad key was accepted";
        } catch (const Error& e) {
            // tor's error replies have codes from 500 up, so a leading 5 shows that the text
            // begins with tor's own reply.
            EXPECT_EQ(std::string(e.what()).substr(0, 1), "5") << e.what();
        }
        // Each entry would alter the control command if it were sent as it is: the space would add
        // a second Port argument, and the line break would start a new command, SIGNAL HALT. Just
        // the refusal is checked, not its text.
        std::vector<std::string> bad_ports;
        bad_ports.push_back("80 Port=81");
        bad_ports.push_back("80,unix:/a\r\nSIGNAL HALT");
        for (const auto& port : bad_ports) {
            bool refused = false;
            try {
                AddOnionRequest bad_port;
                bad_port.ports.push_back(port);
                co_await service_tor->add_onion(bad_port);
            } catch (const Error&) {
                refused = true;
            }
            EXPECT_TRUE(refused) << port;
        }

        co_await client->tor->stop();
        co_await service_tor->stop();
        // The pending accept completes with an error, which lets serve_http() return instead of
        // waiting on after the test.
        acceptor->close();
    });
    EXPECT_EQ(testing::wait_no_tor_under(dir.path(), 10s), std::vector<pid_t>{});
    EXPECT_NE(service_pid, client_pid);
}

TEST(TorProcess, StartFailuresCarryTorsReason) {
    testing::TempHome dir;
    std::string nowhere = dir.path() + "/nowhere.torrc";
    // The one directory authority is a loopback port where no answer is expected, so tor starts
    // but its bootstrap stalls.
    std::ofstream(nowhere) << "TestingTorNetwork 1\n"
                              "DirAuthority nowhere orport=9 no-v2 v3ident=0000000000000000000000000000000000000000 "
                              "127.0.0.1:9 1111111111111111111111111111111111111111\n";
    std::string bad_option = dir.path() + "/bad.torrc";
    // DisableNetwork keeps this tor offline even if it accepted the unknown option.
    std::ofstream(bad_option) << "DisableNetwork 1\nNoSuchOption 1\n";
    struct Case {
        std::string name;
        std::optional<std::string> binary;
        std::string config;
        std::string expected;  // part of the error text
    };
    // The cases fail at different stages: launching the binary, reading the configuration and
    // bootstrapping. The "3 s" in the last text comes from the bootstrap_timeout set below, so the
    // two must change together. That text stops at "stuck at " because the stage reached can vary.
    std::vector<Case> cases = {
        {"missing binary", dir.path() + "/no-such-tor", dir.offline_torrc(), "No such file or directory"},
        {"unknown option", std::nullopt, bad_option, "NoSuchOption"},
        {"network disabled", std::nullopt, dir.offline_torrc(), "Tor cannot bootstrap: DisableNetwork is set"},
        {"no directory reachable", std::nullopt, nowhere, "Tor bootstrap did not finish within 3 s: stuck at "},
    };
    for (const auto& c : cases) {
        ScopedEnv binary("QUORL_TOR_BINARY", c.binary);
        ScopedEnv config("QUORL_TOR_CONFIG", c.config);
        std::string error;
        testing::run_on_runtime([&]() -> asio::awaitable<void> {
            TorConfig tor_config;
            // The length of the expected text names the directory: 25, 12, 43 and 50 for the four
            // cases. A new case needs a different length, or it shares its directories with
            // another one.
            tor_config.data_directory = dir.path() + "/" + std::to_string(c.expected.size()) + "/state";
            tor_config.cache_directory = dir.path() + "/" + std::to_string(c.expected.size()) + "/cache";
            tor_config.bootstrap_timeout = 3s;
            try {
                auto tor = co_await TorProcess::start(tor_config);
                // If tor does start, `error` stays empty and the text check below fails as well.
                ADD_FAILURE() << c.name << ": tor started";
            } catch (const Error& e) {
                error = e.what();
            }
        });
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
        // Checked within the loop, so a tor left behind by a failed start is blamed on the case
        // that started it.
        EXPECT_EQ(testing::wait_no_tor_under(dir.path(), 10s), std::vector<pid_t>{}) << c.name;
    }
}

TEST(TorProcess, TorrcCarriesTheOwnerTheSocketsAndTheInclude) {
    TorConfig config;
    config.data_directory = "/h/.quorl/tor_state";
    config.cache_directory = "/h/.quorl/tor_cache";
    // The third argument is the directory of the control and SOCKS sockets, and 4242 is the
    // owner's process id; tor exits when that process is gone.
    auto torrc = render_torrc(config, "/h/.quorl/tor_state/control", std::string("/etc/quorl/net.torrc"), 4242);
    // The newline at the end of each expected text proves that the value stops there. The
    // SocksPort line, for one, has no further flag after ExtendedErrors.
    for (std::string line : {"DataDirectory /h/.quorl/tor_state\n", "CacheDirectory /h/.quorl/tor_cache\n",
                             "ControlSocket unix:/h/.quorl/tor_state/control/control.sock\n", "CookieAuthentication 1\n",
                             "SocksPort unix:/h/.quorl/tor_state/control/socks.sock ExtendedErrors\n",
                             "__OwningControllerProcess 4242\n", "%include /etc/quorl/net.torrc\n"}) {
        EXPECT_NE(torrc.find(line), std::string::npos) << line;
    }
    // The include comes last, so that its options are read after ours.
    EXPECT_TRUE(torrc.ends_with("%include /etc/quorl/net.torrc\n"));
    EXPECT_EQ(render_torrc(config, "/s", std::nullopt, 1).find("%include"), std::string::npos);
    // A client's SOCKS listener serves onion services only.
    EXPECT_EQ(render_torrc(config, "/s", std::nullopt, 1).find("OnionTrafficOnly"), std::string::npos);
    // The flag is set on a copy, so `config` stays as it was for the checks below.
    TorConfig client_config = config;
    client_config.onion_traffic_only = true;
    EXPECT_NE(render_torrc(client_config, "/s", std::nullopt, 1)
                  .find("SocksPort unix:/s/socks.sock ExtendedErrors OnionTrafficOnly\n"),
              std::string::npos);
    // Nothing from outside may add torrc lines or cut one short with a comment.
    EXPECT_THROW(render_torrc(config, "/s", std::string("/x\nSocksPort 9050"), 1), Error);
    // A torrc comment starts at '#', so this path would be read as /etc/quorl.
    EXPECT_THROW(render_torrc(config, "/s", std::string("/etc/quorl#private.torrc"), 1), Error);
    // The socket directory ends up in torrc lines too, so the same rule applies to it.
    EXPECT_THROW(render_torrc(config, "/s#x", std::nullopt, 1), Error);
    // `config` is changed only now because the checks above need a valid data directory: there,
    // the include or the socket directory had to be the sole reason to throw.
    config.data_directory = "/h/evil\nControlPort 9051";
    EXPECT_THROW(render_torrc(config, "/s", std::nullopt, 1), Error);
    // This replaces the path with the line break, so '#' alone has to cause the refusal.
    config.data_directory = "/home/a#b/.quorl/tor_state";
    EXPECT_THROW(render_torrc(config, "/s", std::nullopt, 1), Error);
}

}  // namespace
}  // namespace quorl::tor
