#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::api {

// Pure parsing of the onion service's HTTP/1.1 requests and framing of its responses.
// Only Content-Length is interpreted; there is no keep-alive and no chunked encoding.

inline constexpr std::string_view kInvalidRequestResponse =
    "HTTP/1.1 400 Bad Request\r\n\r\nInvalid HTTP request";
inline constexpr std::string_view kNotFoundResponse = "HTTP/1.1 404 Not Found\r\n\r\nEndpoint not found";

// Index just past the first "\r\n\r\n", searched from the start of the buffer.
std::optional<std::size_t> find_header_end(std::span<const std::uint8_t> buffer);

// A Content-Length value: optional "+", then decimal digits fitting 64 bits, surrounding white
// space ignored. Anything else (empty, a sign alone, negative, overflow) is 0.
std::uint64_t parse_content_length_value(std::string_view value);

// The value of every "content-length:" line (any letter case) of the head text, in order.
// The last one is in force.
std::vector<std::uint64_t> content_length_values(std::string_view head_text);

struct RequestLine {
    std::string method;
    std::string path;
};

// The first two words of the request's first line; nothing when it has fewer than two.
std::optional<RequestLine> parse_request_line(std::string_view request_text);

enum class HttpStatus { Ok, BadRequest, Forbidden, InternalServerError };

// "HTTP/1.1 <status>\r\nContent-Type: application/json\r\nContent-Length: <n>\r\n\r\n<body>".
std::string json_response(HttpStatus status, std::string_view body);

}  // namespace quorl::api
