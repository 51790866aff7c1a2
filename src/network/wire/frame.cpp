/*
 * Writes and reads the 4-byte length that precedes a body, and cuts the first frame out of bytes
 * already buffered.
 */
#include "network/wire/frame.h"

namespace quorl::network {

std::array<std::uint8_t, kFrameHeaderBytes> frame_header(std::size_t body_size) {
    auto n = static_cast<std::uint32_t>(body_size);
    // Highest byte first: 10000 is 0x2710, so the header is 00 00 27 10.
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

std::uint32_t frame_length(std::span<const std::uint8_t, kFrameHeaderBytes> header) {
    // Each byte is widened before its shift, so a first byte of 0x80 or more never lands in a
    // signed int's sign bit.
    return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
           (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

std::string make_frame(std::string_view body) {
    auto header = frame_header(body.size());
    std::string frame;
    frame.reserve(kFrameHeaderBytes + body.size());
    frame.append(reinterpret_cast<const char*>(header.data()), header.size());
    frame.append(body);
    return frame;
}

FrameSplit split_frame(std::string_view buffered, std::uint32_t max_body) {
    if (buffered.size() < kFrameHeaderBytes) return FrameSplitNeedMore{};
    std::array<std::uint8_t, kFrameHeaderBytes> header{};
    for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) {
        header[i] = static_cast<std::uint8_t>(buffered[i]);
    }
    std::uint32_t length = frame_length(header);
    // Tested before waiting for the body, so an oversized length is reported from the header
    // alone.
    if (length > max_body) return FrameSplitTooLarge{length};
    if (buffered.size() - kFrameHeaderBytes < length) return FrameSplitNeedMore{};
    // The body is a view into buffered, not a copy.
    return FrameSplitFrame{buffered.substr(kFrameHeaderBytes, length), kFrameHeaderBytes + length};
}

}  // namespace quorl::network
