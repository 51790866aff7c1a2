#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes.h"
#include "api/http_server_limits.h"
#include "api/http_server_parse.h"
#include "util/deadline.h"
#include "util/error.h"

namespace quorl::api {

namespace http_detail {

namespace asio = boost::asio;

// Logs the Content-Length lines of the head and returns the value in force (the last one).
std::uint64_t content_length_of_head(std::span<const std::uint8_t> buffer, std::optional<std::size_t> header_end);

struct Response {
    std::string bytes;
    bool log_sending = true;  // the malformed-request answer is written without the send log
};

// Logs the request, parses its first line and routes it; the complete response.
asio::awaitable<Response> build_response(std::span<const std::uint8_t> buffer,
                                            std::optional<std::size_t> header_end,
                                            const ApiHandlers& handlers);

void log_info(std::string_view message);
void log_sending(std::size_t bytes);

// One read that races the phase deadline. A timeout throws `timeout_text`; end of stream
// returns 0 and sets `eof`, after which the stream is never read again.
template <class Stream>
asio::awaitable<std::size_t> read_some(Stream& stream, asio::mutable_buffer buffer,
                                       std::chrono::steady_clock::time_point deadline, bool& eof,
                                       std::string_view timeout_text) {
    auto [ec, n] = co_await io_before(deadline, [&](auto token) { return stream.async_read_some(buffer, token); });
    if (ec == asio::error::timed_out) throw Error::text(std::string(timeout_text));
    // Kept as the error code, so that the stream's task can tell a cancellation from a failure.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::eof || (!ec && n == 0)) {
        eof = true;
        co_return 0;
    }
    if (ec) throw Error::system(ec.message());
    co_return n;
}

}  // namespace http_detail

// Serves one request on an accepted stream: reads the head (reads of head_read_bytes, until a
// blank line, the end of the stream or more than max_head_bytes), then the body announced by
// Content-Length, routes it and writes the whole response. Throws quorl::Error when the request
// gets no response (read or write failure, timeout, oversized body, bad body); the caller logs
// it. The stream is left open: the caller closes it by dropping it.
template <class Stream>
boost::asio::awaitable<void> handle_http_request(Stream& stream, const ApiHandlers& handlers,
                                                 HttpLimits limits = {}) {
    namespace asio = boost::asio;
    using Clock = std::chrono::steady_clock;
    http_detail::log_info("Handling new HTTP request");

    std::vector<std::uint8_t> buffer;
    std::optional<std::size_t> header_end;
    bool eof = false;
    Clock::time_point deadline = Clock::now() + limits.head_timeout;
    std::vector<std::uint8_t> scratch(limits.head_read_bytes);
    for (;;) {
        const std::size_t n = co_await http_detail::read_some(stream, asio::buffer(scratch), deadline, eof,
                                                              "Timed out reading the request head");
        buffer.insert(buffer.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
        if (n == 0) break;
        // The blank line is searched from the start after every read: a head may trickle in.
        header_end = find_header_end(buffer);
        if (header_end) break;
        if (buffer.size() > limits.max_head_bytes) break;
    }

    const std::uint64_t content_length = http_detail::content_length_of_head(buffer, header_end);
    const std::size_t already = header_end ? buffer.size() - *header_end : 0;
    if (content_length != 0 && already < content_length) {
        // Refused before anything is allocated: an announced length must not cost memory.
        if (content_length > limits.max_body_bytes) {
            throw Error::text(fmt::format("Request body of {} bytes exceeds the limit of {} bytes", content_length,
                                          limits.max_body_bytes));
        }
        if (!eof) {
            std::vector<std::uint8_t> body(static_cast<std::size_t>(content_length) - already);
            std::size_t filled = 0;
            deadline = Clock::now() + limits.body_timeout;
            while (filled < body.size()) {
                const std::size_t n = co_await http_detail::read_some(
                    stream, asio::buffer(body.data() + filled, body.size() - filled), deadline, eof,
                    "Timed out reading the request body");
                if (n == 0) break;
                filled += n;
            }
            buffer.insert(buffer.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(filled));
        }
    }

    const http_detail::Response response = co_await http_detail::build_response(buffer, header_end, handlers);

    if (response.log_sending) http_detail::log_sending(response.bytes.size());
    deadline = Clock::now() + limits.write_timeout;
    auto [write_error, written] = co_await io_before(
        deadline, [&](auto token) { return asio::async_write(stream, asio::buffer(response.bytes), token); });
    if (write_error == asio::error::timed_out) throw Error::text("Timed out writing the response");
    if (write_error == asio::error::operation_aborted) throw boost::system::system_error(write_error);
    if (write_error) throw Error::system(write_error.message());
    if (!response.log_sending) co_return;
    // A socket has no buffer of ours to flush: the bytes are with the kernel once written.
    http_detail::log_info("Response written, flushing");
    http_detail::log_info("Response sent, closing stream");
    http_detail::log_info("Stream closed successfully");
}

}  // namespace quorl::api
