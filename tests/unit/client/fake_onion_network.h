#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/bodies.h"
#include "api/onion_address.h"
#include "data/scrambled_message.h"
#include "support/socks5_server.h"

namespace quorl::testing {

// One stream a client opened through the fake SOCKS5 proxy.
struct FakeStream {
    std::string username;
    std::string password;
    std::string host;
    bool refused = false;  // no node behind that host: the proxy refused the connect
    std::string method;
    std::string path;
    std::string body;
};

inline std::string http_answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A node of the onion API as a client sees it: /ping, /peers, /sync and /submit.
struct FakeNode {
    // The proxy never answers a connect to this node, as tor does for an onion that just went
    // away (until the client gives up).
    bool silent = false;
    bool answers_ping = true;                  // false: /ping answers bytes that are not UTF-8
    std::vector<std::string> peers;            // onion addresses listed by /peers
    std::vector<data::ScrambledMessage> held;  // served by /sync, filtered and ordered like a node
    std::optional<std::string> sync_answer;    // a fixed /sync body instead of `held`
    bool honours_after_seed = true;            // false: a node from before after_seed
    bool answers_rows = true;                  // false: a node from before after_row
    // Rows of `held` removed from the front (a node that replaced its store starts at 1 again
    // with 0 here): the row of held[i] is dropped_rows + i + 1.
    std::uint64_t dropped_rows = 0;
    std::chrono::milliseconds sync_delay{0};   // each /sync answer waits this long (a slow node)
    api::SubmitResponse submit_answer{true, "Packet stored successfully"};
    std::optional<std::string> submit_raw;     // a fixed /submit body instead of submit_answer
    std::vector<data::ScrambledMessage> submitted;
    // Set: every stream is answered by this instead (a node's own routes, say).
    std::function<boost::asio::awaitable<std::string>(const FakeStream&)> serve;

    std::string respond(const FakeStream& stream) {
        if (stream.path == "/ping") {
            if (!answers_ping) return "HTTP/1.1 404 Not Found\r\n\r\n\xff\xfe";
            return "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n\r\nEndpoint not found";
        }
        if (stream.path == "/peers") {
            api::PeerListResponse list;
            for (const auto& onion : peers) list.peers.push_back({"", std::nullopt, onion});
            return http_answer("200 OK", api::to_json(list));
        }
        if (stream.path == "/sync") {
            if (sync_answer) return http_answer("200 OK", *sync_answer);
            auto request = api::sync_request_from_json(stream.body);
            if (!request) return http_answer("400 Bad Request", "bad");
            if (answers_rows && request->after_row) {
                // As a node answers by row: stored after after_row and received after
                // since_timestamp, in storage order, and where the next page starts.
                const std::size_t limit = request->limit.value_or(1000);
                api::SyncResponse answer;
                std::uint64_t last = *request->after_row;
                for (std::size_t i = 0; i < held.size() && answer.packets.size() < limit; ++i) {
                    const std::uint64_t row = dropped_rows + i + 1;
                    if (row <= *request->after_row || held[i].received_at.value_or(0) <= request->since_timestamp) {
                        continue;
                    }
                    answer.packets.push_back(held[i]);
                    last = row;
                }
                const std::uint64_t newest = dropped_rows + held.size();
                if (answer.packets.size() < limit) {
                    last = newest < *request->after_row ? newest : std::max(last, newest);
                }
                answer.total_count = static_cast<std::uint32_t>(answer.packets.size());
                answer.last_row = last;
                return http_answer("200 OK", api::to_json(answer));
            }
            // As a node answers: after (since_timestamp, after_seed), by received_at then seed.
            std::vector<data::ScrambledMessage> newer;
            for (const auto& p : held) {
                const std::int32_t at = p.received_at.value_or(0);
                const bool after = at > request->since_timestamp ||
                                   (honours_after_seed && request->after_seed && at == request->since_timestamp &&
                                    p.packet_seed > *request->after_seed);
                if (after) newer.push_back(p);
            }
            std::sort(newer.begin(), newer.end(), [](const auto& a, const auto& b) {
                return std::tie(a.received_at, a.packet_seed) < std::tie(b.received_at, b.packet_seed);
            });
            newer.resize(std::min<std::size_t>(newer.size(), request->limit.value_or(1000)));
            auto count = static_cast<std::uint32_t>(newer.size());
            return http_answer("200 OK", api::to_json(api::SyncResponse{std::move(newer), count}));
        }
        if (stream.path == "/submit") {
            auto request = api::submit_request_from_json(stream.body);
            if (request) submitted.push_back(request->packet);
            if (submit_raw) return http_answer("200 OK", *submit_raw);
            return http_answer(submit_answer.success ? "200 OK" : "400 Bad Request", api::to_json(submit_answer));
        }
        return "HTTP/1.1 404 Not Found\r\n\r\nEndpoint not found";
    }
};

// A SOCKS5 proxy on a unix socket that connects each stream to the FakeNode registered under its
// host, or refuses it (host unreachable), and records every stream. Serves until close().
class FakeOnionNetwork {
public:
    explicit FakeOnionNetwork(std::string socket_path) : socket_path_(std::move(socket_path)) {}

    std::shared_ptr<FakeNode> add(const std::string& host) {
        auto node = std::make_shared<FakeNode>();
        nodes_[host] = node;
        return node;
    }
    void remove(const std::string& host) { nodes_.erase(host); }

    // Starts accepting on the calling coroutine's executor.
    boost::asio::awaitable<void> start() {
        namespace asio = boost::asio;
        using asio::local::stream_protocol;
        acceptor_ = std::make_unique<stream_protocol::acceptor>(co_await asio::this_coro::executor,
                                                                stream_protocol::endpoint(socket_path_));
        auto loop = [this]() -> asio::awaitable<void> { co_await accept_loop(); };
        asio::co_spawn(acceptor_->get_executor(), std::move(loop), asio::detached);
    }
    void close() {
        if (acceptor_) acceptor_->close();
    }

    const std::vector<FakeStream>& streams() const { return streams_; }
    // The streams to `path`, in the order they were opened.
    std::vector<FakeStream> streams_to(const std::string& path) const {
        std::vector<FakeStream> out;
        for (const auto& s : streams_)
            if (s.path == path) out.push_back(s);
        return out;
    }
    const std::string& socket_path() const { return socket_path_; }

private:
    boost::asio::awaitable<void> accept_loop() {
        namespace asio = boost::asio;
        for (;;) {
            auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto serve = [this, s = std::make_shared<asio::local::stream_protocol::socket>(std::move(socket))]()
                -> asio::awaitable<void> { co_await session(*s); };
            asio::co_spawn(acceptor_->get_executor(), std::move(serve), asio::detached);
        }
    }

    boost::asio::awaitable<void> session(boost::asio::local::stream_protocol::socket& s) {
        namespace asio = boost::asio;
        FakeStream stream;
        try {
            auto asked = co_await read_socks5_request(s);
            stream.username = asked.username;
            stream.password = asked.password;
            stream.host = asked.host;
            auto node = nodes_.find(stream.host);
            if (node == nodes_.end()) {
                stream.refused = true;
                streams_.push_back(stream);
                co_await asio::async_write(s, asio::buffer(socks5_reply(0x04)), asio::use_awaitable);  // host unreachable
                co_return;
            }
            if (node->second->silent) {
                stream.refused = true;
                streams_.push_back(stream);
                std::array<char, 64> ignored;
                for (;;) co_await s.async_read_some(asio::buffer(ignored), asio::use_awaitable);  // until the client hangs up
            }
            co_await asio::async_write(s, asio::buffer(socks5_reply(0)), asio::use_awaitable);
            std::string request;
            std::array<char, 8192> buffer;
            for (;;) {
                auto header_end = request.find("\r\n\r\n");
                if (header_end != std::string::npos) {
                    std::size_t length = 0;
                    if (auto at = request.find("Content-Length: "); at != std::string::npos) {
                        length = std::stoul(request.substr(at + 16));
                    }
                    if (request.size() >= header_end + 4 + length) {
                        stream.body = request.substr(header_end + 4);
                        break;
                    }
                }
                auto n = co_await s.async_read_some(asio::buffer(buffer), asio::use_awaitable);
                request.append(buffer.data(), n);
            }
            auto first_space = request.find(' ');
            auto second_space = request.find(' ', first_space + 1);
            stream.method = request.substr(0, first_space);
            stream.path = request.substr(first_space + 1, second_space - first_space - 1);
            streams_.push_back(stream);
            std::string response;
            if (node->second->serve) {
                auto serving = node->second->serve(stream);
                response = co_await std::move(serving);
            } else {
                response = node->second->respond(stream);
            }
            if (stream.path == "/sync" && node->second->sync_delay.count() > 0) {
                asio::steady_timer slow(s.get_executor(), node->second->sync_delay);
                co_await slow.async_wait(asio::use_awaitable);
            }
            co_await asio::async_write(s, asio::buffer(response), asio::use_awaitable);
            s.close();
        } catch (const std::exception&) {
            // A client that went away mid-stream is not the test's concern here.
        }
    }

    std::string socket_path_;
    std::map<std::string, std::shared_ptr<FakeNode>> nodes_;
    std::vector<FakeStream> streams_;
    std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
};

// A well-formed onion address (valid checksum and version), distinct for each n.
inline std::string fake_onion(int n) {
    data::Bytes32 key{};
    for (std::size_t i = 0; i < sizeof(n); ++i) key[31 - i] = static_cast<std::uint8_t>(static_cast<unsigned>(n) >> (8 * i));
    return api::onion_address_of_key(key);
}

}  // namespace quorl::testing
