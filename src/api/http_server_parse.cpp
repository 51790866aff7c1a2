/*
 * Turns the bytes of a request into the few values the server acts on, and frames the JSON
 * answers. The server's read loop calls find_header_end after each read that brings data, and the
 * length found in the head decides how many body bytes it still waits for. No state is kept
 * between calls, and malformed input comes back as an empty optional or a zero length.
 */
#include "api/http_server_parse.h"

#include <algorithm>
#include <fmt/format.h>

#include "api/http_server_text.h"
#include "util/decimal.h"

namespace quorl::api {

namespace {

// Only `text` is folded, so `lower_prefix` must already be lower case or nothing matches.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_prefix[i]) return false;
    }
    return true;
}

std::string_view status_line(HttpStatus status) {
    switch (status) {
        case HttpStatus::Ok: return "HTTP/1.1 200 OK";
        case HttpStatus::BadRequest: return "HTTP/1.1 400 Bad Request";
        case HttpStatus::Forbidden: return "HTTP/1.1 403 Forbidden";
        case HttpStatus::InternalServerError: return "HTTP/1.1 500 Internal Server Error";
    }
    return "HTTP/1.1 500 Internal Server Error";
}

}  // namespace

std::optional<std::size_t> find_header_end(std::span<const std::uint8_t> buffer) {
    static constexpr std::uint8_t kBlankLine[] = {'\r', '\n', '\r', '\n'};
    if (buffer.size() < 4) return std::nullopt;
    auto it = std::search(buffer.begin(), buffer.end(), std::begin(kBlankLine), std::end(kBlankLine));
    if (it == buffer.end()) return std::nullopt;
    // For "GET / HTTP/1.1\r\n\r\n" the match starts at 14 and the result is 18, where the body
    // begins.
    return static_cast<std::size_t>(it - buffer.begin()) + 4;
}

std::uint64_t parse_content_length_value(std::string_view value) {
    return parse_decimal<std::uint64_t>(trim_unicode_whitespace(value)).value_or(0);
}

std::vector<std::uint64_t> content_length_values(std::string_view head_text) {
    static constexpr std::string_view kName = "content-length:";
    std::vector<std::uint64_t> values;
    std::size_t start = 0;
    // `<=` admits one last empty line when the text ends in '\n'; it matches nothing, and end + 1
    // then ends the loop.
    while (start <= head_text.size()) {
        std::size_t end = head_text.find('\n', start);
        if (end == std::string_view::npos) end = head_text.size();
        std::string_view line = head_text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (starts_with_ignoring_ascii_case(line, kName)) {
            // The second ':'-separated part: "Content-Length: 5:6" reads 5.
            std::string_view rest = line.substr(kName.size());
            // Without a second ':' find gives npos, and substr keeps the whole rest.
            values.push_back(parse_content_length_value(rest.substr(0, rest.find(':'))));
        }
        start = end + 1;
    }
    return values;
}

std::optional<RequestLine> parse_request_line(std::string_view request_text) {
    std::string_view line = request_text.substr(0, request_text.find('\n'));
    while (line.ends_with('\r')) line.remove_suffix(1);
    const auto words = split_unicode_whitespace(line);
    if (words.size() < 2) return std::nullopt;
    // The words are views into the request text, so they are copied to outlive it. Further words
    // are ignored: "GET /peers HTTP/1.1" gives "GET" and "/peers".
    return RequestLine{std::string(words[0]), std::string(words[1])};
}

std::string json_response(HttpStatus status, std::string_view body) {
    // The length is body.size(), which counts bytes, not characters, as Content-Length requires.
    return fmt::format("{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       status_line(status), body.size(), body);
}

}  // namespace quorl::api
