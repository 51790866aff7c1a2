/*
 * Turns the buffered bytes of one request into its response and writes the server's log lines.
 * build_response parses the request line from a text copy, then passes method, path and the raw
 * body bytes to route_request with the handlers.
 */
#include "api/http_server.h"

#include "api/http_server_parse.h"
#include "api/http_server_text.h"
#include "util/log.h"
#include "util/utf8.h"

namespace quorl::api::http_detail {

namespace {

spdlog::logger& server_log() { return log::target(log::kTorServer); }

}  // namespace

void log_info(std::string_view message) { server_log().info("{}", message); }

void log_sending(std::size_t bytes) { server_log().info("Sending response of {} bytes", bytes); }

std::uint64_t content_length_of_head(std::span<const std::uint8_t> buffer, std::optional<std::size_t> header_end) {
    // Without a known header end the whole buffer is taken as the head.
    const std::string head = to_valid_utf8(as_text(buffer.first(header_end.value_or(buffer.size()))));
    std::uint64_t content_length = 0;
    // With several values the last one wins; with none the result is 0.
    for (std::uint64_t value : content_length_values(head)) {
        server_log().info("Detected Content Length of : {}", value);
        content_length = value;
    }
    return content_length;
}

asio::awaitable<Response> build_response(std::span<const std::uint8_t> buffer,
                                            std::optional<std::size_t> header_end,
                                            const ApiHandlers& handlers) {
    // Repairing the text can change its length, so header_end is applied to the raw buffer below,
    // not to this copy.
    const std::string request_text = to_valid_utf8(as_text(buffer));
    server_log().info("Received HTTP request: {}", first_chars(request_text, 200));

    const auto line = parse_request_line(request_text);
    // The flag is false only here, where nothing was routed.
    if (!line) co_return Response{std::string(kInvalidRequestResponse), false};
    server_log().info("Processing {} request to {}", line->method, line->path);

    // The body runs to the end of the buffer, not cut at Content-Length.
    const auto body = header_end ? buffer.subspan(*header_end) : buffer.subspan(buffer.size());
    std::string routed = co_await route_request(line->method, line->path, body, handlers);
    co_return Response{std::move(routed), true};
}

}  // namespace quorl::api::http_detail
