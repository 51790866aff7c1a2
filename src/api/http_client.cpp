/*
 * Sends one HTTP request per connection through tor's SOCKS socket and returns the body as text.
 * http_get and http_post_json only compose the request; exchange connects, writes and reads under
 * one deadline, and extract_body cuts off the head. The end of the stream marks the end of the
 * response, which is why both requests ask for Connection: close. Failures are thrown as Error.
 */
#include "api/http_client.h"

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <span>

#include "api/http_server_text.h"
#include "tor/socks5_connect.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/inert_text.h"
#include "util/log.h"
#include "util/utf8.h"

namespace quorl::api {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t kOnionHttpPort = 80;

// One exchange on a fresh stream: connect, send, read to the end. Never half-closes after the
// request: tor then drops the whole stream and the response with it.
asio::awaitable<std::string> exchange(TorClientHandle client, const std::string& host, const std::string& request,
                                      bool log_progress,
                                      std::optional<std::chrono::steady_clock::time_point> limit) {
    auto& log = log::target(log::kTorClient);
    const auto start = std::chrono::steady_clock::now();
    auto deadline = start + kTorRequestTimeout;
    // The caller's limit can only shorten the time: with 60 s by default, a limit 10 s away gives
    // 10 s and one 90 s away still gives 60 s.
    if (limit && *limit < deadline) deadline = *limit;
    // Counted from the same start, so time spent connecting is taken from what is left for writing
    // and reading.
    const auto connect_deadline = std::min(deadline, start + client->connect_timeout);
    std::optional<asio::local::stream_protocol::socket> stream;
    try {
        stream.emplace(co_await tor::socks5_connect(client->socks_path, host, kOnionHttpPort, connect_deadline));
    } catch (const Error& e) {
        throw Error::text(fmt::format("Failed to connect to {}: {}", host, e.what()));
    }
    auto [write_ec, written] = co_await io_before(deadline, [&](auto token) {
        return asio::async_write(*stream, asio::buffer(request), token);
    });
    if (write_ec) throw Error::system(write_ec == asio::error::timed_out ? std::string("write timed out") : write_ec.message());
    if (written == 0) throw Error::system("failed to write whole buffer");
    if (log_progress) log.info("Request sent, reading response...");

    std::string response;
    std::array<char, 16 * 1024> buffer;
    for (;;) {
        // The deadline is a fixed point in time, not a timeout per read, so a peer sending a few
        // bytes at a time cannot extend it.
        auto [ec, n] = co_await io_before(deadline, [&](auto token) {
            return stream->async_read_some(asio::buffer(buffer), token);
        });
        // Appended before the error is looked at, so bytes that arrive together with one are kept.
        response.append(buffer.data(), n);
        // An orderly EOF is tor's way of ending a finished stream; it is final.
        if (ec == asio::error::eof) break;
        if (ec) {
            throw Error::text(fmt::format("Unexpected Tor error reading response: {}",
                                          ec == asio::error::timed_out ? std::string("timed out") : ec.message()));
        }
        // Checked after each read, so the text can pass the limit by at most one buffer (16 KiB)
        // before this throws; exactly the limit is accepted.
        if (response.size() > kMaxTorResponseBytes) {
            throw Error::text(fmt::format("Unexpected Tor error reading response: response larger than {} bytes",
                                          kMaxTorResponseBytes));
        }
    }
    if (log_progress) log.info("Response received: {} bytes", response.size());
    // Checked once over the whole response, since a multi-byte character may be split between two
    // reads.
    if (auto bad = utf8_error(response)) throw Error::system(*bad);
    // Never the whole response: only its start, made inert (the sink would cut it too, but only
    // after formatting all of it).
    if (log_progress) log.info("Response str: {}", inert_text(response, kMaxQuotedBytes));
    co_return extract_body(response);
}

}  // namespace

asio::awaitable<std::string> http_get(TorClientHandle client, std::string host, std::string path,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, host);
    // exchange takes host and request by reference; awaiting it here keeps both alive in this
    // coroutine's frame until it ends.
    co_return co_await exchange(std::move(client), host, request, true, deadline);
}

asio::awaitable<std::string> http_post_json(TorClientHandle client, std::string host, std::string path,
                                            std::string body,
                                            std::optional<std::chrono::steady_clock::time_point> deadline) {
    // body.size() counts bytes, as Content-Length requires, so text outside ASCII needs no extra
    // care.
    std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        path, host, body.size(), body);
    co_return co_await exchange(std::move(client), host, request, false, deadline);
}

std::string extract_body(std::string_view response) {
    std::size_t start = 0;
    for (;;) {
        auto newline = response.find('\n', start);
        std::string_view line = response.substr(start, newline == std::string_view::npos ? std::string_view::npos
                                                                                          : newline - start);
        // Trimming also removes the "\r" of a CRLF ending: in "HTTP/1.1 200 OK\r\n\r\n{}" the
        // second line is "\r", counts as blank, and "{}" is returned.
        if (trim_unicode_whitespace(line).empty()) {
            if (newline == std::string_view::npos) return {};  // the blank line was the last one
            return std::string(response.substr(newline + 1));
        }
        if (newline == std::string_view::npos) return {};
        start = newline + 1;
    }
}

}  // namespace quorl::api
