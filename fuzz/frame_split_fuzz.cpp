// Fuzzes the frame splitter over arbitrary byte streams: every frame it yields has exactly the
// announced length within the limit, and re-framing the bodies gives the consumed bytes back.
// The same bytes fed to FrameBuffer (what the peer links read with) in chunks of sizes drawn
// from the input yield the same frames and the same stop.
// Dictionary: fuzz/dict/json.dict
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "network/wire/frame.h"
#include "network/wire/frame_buffer.h"

using namespace quorl::network;

namespace {

// Frames of the whole input at once; `too_large` when it stops at an oversized length.
std::vector<std::string> split_all(std::string_view rest, bool& too_large, std::size_t& consumed) {
    std::vector<std::string> bodies;
    for (;;) {
        FrameSplit split = split_frame(rest);
        if (std::holds_alternative<FrameSplitNeedMore>(split)) return bodies;
        if (auto* big = std::get_if<FrameSplitTooLarge>(&split)) {
            if (big->length <= kMaxFrameBytes) std::abort();
            too_large = true;
            return bodies;
        }
        auto frame = std::get<FrameSplitFrame>(split);
        if (frame.body.size() > kMaxFrameBytes || frame.consumed != kFrameHeaderBytes + frame.body.size()) {
            std::abort();
        }
        bodies.emplace_back(frame.body);
        consumed += frame.consumed;
        rest.remove_prefix(frame.consumed);
    }
}

// The same bytes through FrameBuffer, in chunks of 1 to 256 bytes (sizes cycle through the input).
std::vector<std::string> buffer_all(std::string_view input, bool& too_large) {
    std::vector<std::string> bodies;
    FrameBuffer buffer;
    std::size_t offset = 0;
    std::size_t turn = 0;
    for (;;) {
        FrameSplit split = buffer.next();
        if (auto* frame = std::get_if<FrameSplitFrame>(&split)) {
            bodies.emplace_back(frame->body);
            continue;
        }
        if (std::holds_alternative<FrameSplitTooLarge>(split)) {
            too_large = true;
            return bodies;
        }
        if (offset == input.size()) return bodies;
        std::size_t chunk = 1 + static_cast<std::uint8_t>(input[turn++ % input.size()]);
        chunk = std::min(chunk, input.size() - offset);
        auto room = buffer.prepare(chunk);
        std::memcpy(room.data(), input.data() + offset, chunk);
        buffer.commit(chunk);
        offset += chunk;
        if (buffer.buffered() > kFrameHeaderBytes + kMaxFrameBytes + chunk) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    bool too_large = false;
    std::size_t consumed = 0;
    auto bodies = split_all(input, too_large, consumed);
    std::string reframed;
    for (const auto& body : bodies) reframed += make_frame(body);
    if (reframed != input.substr(0, consumed)) std::abort();

    bool buffered_too_large = false;
    if (buffer_all(input, buffered_too_large) != bodies || buffered_too_large != too_large) std::abort();
    return 0;
}
