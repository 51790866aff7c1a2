#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorl::api {

// Bounds of one onion-service HTTP exchange. Every read of outside input is capped here.
struct HttpLimits {
    // Bytes asked for by each read of the request head.
    std::size_t head_read_bytes = 1024;
    // The head phase stops once more than this many bytes arrived without a blank line.
    std::size_t max_head_bytes = 8192;
    // A larger announced Content-Length closes the stream unread (a submit is about 2.2 KB).
    std::uint64_t max_body_bytes = 64 * 1024;
    // Deadline of the whole head phase, and separately of the whole body phase.
    std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
    // Deadline of writing the whole response (a full /sync answer is about 2.2 MB).
    std::chrono::milliseconds write_timeout = std::chrono::seconds(120);
};

// Streams served at once by one onion service; further streams are closed at once.
inline constexpr std::size_t kMaxConcurrentStreams = 256;

// Packets returned by /sync when the request gives no limit.
inline constexpr std::uint32_t kDefaultSyncLimit = 1000;
// Packets one /sync answers at most, whatever its limit asks: a larger limit would make one
// small request load the whole store (about 2.2 KB of JSON a packet).
inline constexpr std::uint32_t kMaxSyncPackets = 1000;

}  // namespace quorl::api
