#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quorl::network {

// Largest frame body a receiver accepts, in bytes. Checked on the length field before any body
// byte is read; the sender does not check it.
inline constexpr std::uint32_t kMaxFrameBytes = 10000;
inline constexpr std::size_t kFrameHeaderBytes = 4;

// The 4-byte big-endian length header for a body of `body_size` bytes (low 32 bits).
std::array<std::uint8_t, kFrameHeaderBytes> frame_header(std::size_t body_size);

// The length announced by a header.
std::uint32_t frame_length(std::span<const std::uint8_t, kFrameHeaderBytes> header);

// Header and body in one buffer, ready for a single write.
std::string make_frame(std::string_view body);

// Outcomes of reading one frame.
struct FrameBody {
    std::string bytes;
};
struct FramePeerClosed {};  // end of stream while reading the length
struct FrameLengthError {
    boost::system::error_code error;
};
struct FrameTooLarge {
    std::uint32_t length;
};
struct FrameBodyError {
    boost::system::error_code error;
};
using FrameRead = std::variant<FrameBody, FramePeerClosed, FrameLengthError, FrameTooLarge, FrameBodyError>;

// Reads one frame from any async byte stream: exactly 4 length bytes, the limit check, then
// exactly N body bytes into a buffer of exactly N. Never throws for stream errors.
template <class Stream>
boost::asio::awaitable<FrameRead> read_frame(Stream& stream) {
    namespace asio = boost::asio;
    std::array<std::uint8_t, kFrameHeaderBytes> header{};
    auto [header_error, header_read] =
        co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (header_error) {
        // A TLS peer that closes without close_notify surfaces as a truncated stream.
        if (header_error == asio::error::eof || header_error == asio::ssl::error::stream_truncated) {
            co_return FramePeerClosed{};
        }
        co_return FrameLengthError{header_error};
    }
    std::uint32_t length = frame_length(header);
    if (length > kMaxFrameBytes) co_return FrameTooLarge{length};
    std::string body(length, '\0');
    if (length > 0) {
        auto [body_error, body_read] =
            co_await asio::async_read(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
        if (body_error) co_return FrameBodyError{body_error};
    }
    co_return FrameBody{std::move(body)};
}

// Pure split of a buffered byte string into its first frame, for parsers over bytes.
struct FrameSplitNeedMore {};
struct FrameSplitTooLarge {
    std::uint32_t length;
};
struct FrameSplitFrame {
    std::string_view body;
    std::size_t consumed;  // header plus body
};
using FrameSplit = std::variant<FrameSplitNeedMore, FrameSplitTooLarge, FrameSplitFrame>;
// `max_body` is the link's limit: kMaxFrameBytes unless both ends negotiated a larger one.
FrameSplit split_frame(std::string_view buffered, std::uint32_t max_body = kMaxFrameBytes);

}  // namespace quorl::network
