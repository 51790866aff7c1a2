// One GET round trip to an onion service on the project's private Tor network (loopback only):
// our http_get through our client tor, against curl --socks5-hostname through the same tor,
// measured in the same run. Both use fresh SOCKS credentials per request, so both build a
// circuit of their own each time, as the client does for every request. The two run request by
// request, in turns (the first of each pair alternating), so a network that grows slower over
// the run weighs on both alike. A third request of each turn splits our exchange into its parts:
// opening the stream (SOCKS, circuit, rendezvous) and the HTTP exchange after it.
//
// Needs tor and tor-gencert; the private network is started (or joined) through scripts/localnet.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/http_client.h"
#include "api/tor_client.h"
#include "integration/support/private_tor_network.h"
#include "integration/support/run_on_runtime.h"
#include "support/temp_dir.h"
#include "tor/socks5_connect.h"
#include "tor/tor_process.h"
#include "util/runtime.h"

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace std::chrono_literals;

constexpr const char* kAnswer = "HTTP/1.1 404 Not Found\r\nContent-Length: 18\r\n\r\nEndpoint not found";
constexpr int kReachAttempts = 120;

// The onion service's backend: answers every request like a node answers /ping, then closes.
asio::awaitable<void> serve_ping(std::shared_ptr<stream_protocol::acceptor> acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto one = [s = std::make_shared<stream_protocol::socket>(std::move(socket))]() -> asio::awaitable<void> {
            asio::streambuf head;
            auto [read_ec, n] = co_await asio::async_read_until(*s, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (read_ec) co_return;
            const std::string answer = kAnswer;
            co_await asio::async_write(*s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
            s->close();
        };
        asio::co_spawn(acceptor->get_executor(), std::move(one), asio::detached);
    }
}

struct Network {
    quorl::testing::TempDir dir{"quorl-tor-bench"};
    std::shared_ptr<quorl::tor::TorProcess> service_tor;
    std::shared_ptr<quorl::tor::TorProcess> client_tor;
    std::shared_ptr<stream_protocol::acceptor> backend;
    quorl::api::TorClientHandle client;
    std::string onion;
    std::string error;
};

Network& network() {
    static Network* net = [] {
        auto* n = new Network;
        try {
            const auto& tor_net = quorl::testing::PrivateTorNetwork::shared();
            ::setenv("QUORL_TOR_CONFIG", tor_net.join_config().c_str(), 1);
            quorl::testing::run_on_runtime([n]() -> asio::awaitable<void> {
                quorl::tor::TorConfig service_config;
                service_config.data_directory = n->dir.file("service");
                service_config.cache_directory = n->dir.file("service/cache");
                n->service_tor = co_await quorl::tor::TorProcess::start(service_config);
                std::string backend_path = n->service_tor->socket_directory() + "/backend.sock";
                n->backend = std::make_shared<stream_protocol::acceptor>(quorl::runtime::io(),
                                                                          stream_protocol::endpoint(backend_path));
                asio::co_spawn(quorl::runtime::io(), serve_ping(n->backend), asio::detached);
                quorl::tor::AddOnionRequest request;
                request.ports.push_back("80,unix:" + backend_path);
                auto service = co_await n->service_tor->add_onion(std::move(request));
                n->onion = service.onion_address();
                co_await n->service_tor->wait_descriptor_uploaded(service.service_id, 120s);

                quorl::tor::TorConfig client_config;
                client_config.data_directory = n->dir.file("client");
                client_config.cache_directory = n->dir.file("client/cache");
                client_config.onion_traffic_only = true;  // as the client's own tor
                n->client_tor = co_await quorl::tor::TorProcess::start(client_config);
                n->client = quorl::api::tor_client_for_socks(n->client_tor->socks_path());
                // The descriptor takes a moment to reach the HSDirs of a fresh network.
                asio::steady_timer pause(co_await asio::this_coro::executor);
                std::string last;
                for (int attempt = 0; attempt < kReachAttempts; ++attempt) {
                    try {
                        co_await quorl::api::http_get(n->client, n->onion, "/ping");
                        co_return;
                    } catch (const std::exception& e) {
                        last = e.what();
                    }
                    pause.expires_after(1s);
                    co_await pause.async_wait(asio::use_awaitable);
                }
                throw std::runtime_error("onion service never answered: " + last);
            });
        } catch (const std::exception& e) {
            n->error = e.what();
        }
        return n;
    }();
    return *net;
}

std::string fresh_token() {
    static std::mt19937_64 generator{std::random_device{}()};
    return std::to_string(generator());
}

// Runs curl through the client tor's SOCKS socket; its exit status.
int curl_once(const Network& n) {
    std::string proxy = "socks5h://" + fresh_token() + ":" + fresh_token() + "@localhost" + n.client_tor->socks_path();
    std::string url = "http://" + n.onion + "/ping";
    std::vector<std::string> args{"curl", "-s", "-o", "/dev/null", "--max-time", "60", "--proxy", proxy, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Seconds of `work`.
template <class Work>
double seconds_of(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Totals {
    double curl = 0;
    double ours = 0;
    double open = 0;      // our stream open: SOCKS handshake, circuit, rendezvous
    double exchange = 0;  // our request and response on the open stream
    int turns = 0;
};

Totals& totals() {
    static Totals t;
    return t;
}

// One turn: a curl request and one of ours, the first alternating, then our exchange by parts.
void interleaved(benchmark::State& state) {
    auto& n = network();
    if (!n.error.empty()) {
        state.SkipWithError(n.error.c_str());
        return;
    }
    auto& t = totals();
    for (auto _ : state) {
        double curl_s = 0;
        double ours_s = 0;
        int curl_status = 0;
        std::string body;
        auto run_curl = [&] { curl_s = seconds_of([&] { curl_status = curl_once(n); }); };
        auto run_ours = [&] {
            ours_s = seconds_of([&] {
                quorl::testing::run_on_runtime([&]() -> asio::awaitable<void> {
                    body = co_await quorl::api::http_get(n.client, n.onion, "/ping");
                });
            });
        };
        if (t.turns % 2 == 0) {
            run_curl();
            run_ours();
        } else {
            run_ours();
            run_curl();
        }
        if (curl_status != 0 || body != "Endpoint not found") {
            state.SkipWithError(("curl status " + std::to_string(curl_status) + ", our body " + body).c_str());
            return;
        }
        double open_s = 0;
        double exchange_s = 0;
        quorl::testing::run_on_runtime([&]() -> asio::awaitable<void> {
            const auto start = std::chrono::steady_clock::now();
            auto stream = co_await quorl::tor::socks5_connect(n.client_tor->socks_path(), n.onion, 80,
                                                                start + std::chrono::seconds(60));
            const auto opened = std::chrono::steady_clock::now();
            const std::string request = "GET /ping HTTP/1.1\r\nHost: " + n.onion + "\r\nConnection: close\r\n\r\n";
            co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
            std::array<char, 4096> buffer;
            for (;;) {
                auto [ec, got] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
                (void)got;
                if (ec) break;
            }
            open_s = std::chrono::duration<double>(opened - start).count();
            exchange_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
        });
        t.curl += curl_s;
        t.ours += ours_s;
        t.open += open_s;
        t.exchange += exchange_s;
        ++t.turns;
        state.SetIterationTime(curl_s + ours_s);
    }
}

void print_summary() {
    const auto& t = totals();
    if (t.turns == 0 || t.curl <= 0) return;
    const double turns = t.turns;
    std::printf("\nOne GET over Tor, mean wall time over %d interleaved turns\n", t.turns);
    std::printf("  %-40s %8.1f ms   1.00x\n", "curl --socks5-hostname (baseline)", t.curl / turns * 1e3);
    std::printf("  %-40s %8.1f ms %6.2fx\n", "http_get", t.ours / turns * 1e3, t.ours / t.curl);
    std::printf("  %-40s %8.1f ms %6.2fx\n", "  of ours by parts: stream open", t.open / turns * 1e3, t.open / t.curl);
    std::printf("  %-40s %8.1f ms %6.2fx\n", "  of ours by parts: HTTP exchange", t.exchange / turns * 1e3,
                t.exchange / t.curl);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("curl_and_http_get_request_by_request", interleaved)
        ->Iterations(40)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    print_summary();
    benchmark::Shutdown();
    return 0;
}
