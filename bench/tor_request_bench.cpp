// One GET round trip to an onion service on the project's private Tor network (loopback only):
// our http_get through our client tor, against curl --socks5-hostname through the same tor,
// measured in the same run. Both use fresh SOCKS credentials per request, so both build a
// circuit of their own each time, as the client does for every request.
//
// Needs tor and tor-gencert; the private network is started (or joined) through scripts/localnet.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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
#include "tor/tor_process.h"
#include "util/runtime.h"

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace std::chrono_literals;

constexpr const char* kOurs = "http_get_through_our_tor";
constexpr const char* kCurl = "curl_socks5_hostname_same_tor";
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
            co_await asio::async_write(*s, asio::buffer(std::string(kAnswer)), asio::as_tuple(asio::use_awaitable));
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
                auto service = co_await n->service_tor->add_onion({std::nullopt, {"80,unix:" + backend_path}});
                n->onion = service.onion_address();
                co_await n->service_tor->wait_descriptor_uploaded(service.service_id, 120s);

                quorl::tor::TorConfig client_config;
                client_config.data_directory = n->dir.file("client");
                client_config.cache_directory = n->dir.file("client/cache");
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

void ours(benchmark::State& state) {
    auto& n = network();
    if (!n.error.empty()) {
        state.SkipWithError(n.error.c_str());
        return;
    }
    for (auto _ : state) {
        std::string body;
        quorl::testing::run_on_runtime([&]() -> asio::awaitable<void> {
            body = co_await quorl::api::http_get(n.client, n.onion, "/ping");
        });
        if (body != "Endpoint not found") {
            state.SkipWithError("unexpected body");
            return;
        }
    }
}

void curl(benchmark::State& state) {
    auto& n = network();
    if (!n.error.empty()) {
        state.SkipWithError(n.error.c_str());
        return;
    }
    for (auto _ : state) {
        if (int status = curl_once(n); status != 0) {
            state.SkipWithError(("curl failed with status " + std::to_string(status)).c_str());
            return;
        }
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
            auto& total = totals_[run.run_name.function_name];
            total.first += run.real_accumulated_time;
            total.second += static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_summary() const {
        auto o = totals_.find(kOurs);
        auto c = totals_.find(kCurl);
        if (o == totals_.end() || c == totals_.end() || c->second.first <= 0) return;
        const double ours_s = o->second.first / o->second.second;
        const double curl_s = c->second.first / c->second.second;
        std::printf("\nOne GET over Tor, mean wall time over all rounds\n");
        std::printf("  %-40s %8.1f ms   1.00x\n", "curl --socks5-hostname (baseline)", curl_s * 1e3);
        std::printf("  %-40s %8.1f ms %6.2fx\n", "http_get", ours_s * 1e3, ours_s / curl_s);
    }

private:
    std::map<std::string, std::pair<double, double>> totals_;  // seconds, iterations
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Alternating runs even out drift in the network's state.
    for (int round = 0; round < 2; ++round) {
        benchmark::RegisterBenchmark(kCurl, curl)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(kOurs, ours)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
