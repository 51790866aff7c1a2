// Fuzzes the frame splitter over arbitrary byte streams: every frame it yields has exactly the
// announced length within the limit, and re-framing the bodies gives the consumed bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "network/frame.h"

using namespace quorl::network;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string reframed;
    std::size_t consumed_total = 0;
    for (;;) {
        FrameSplit split = split_frame(rest);
        if (std::holds_alternative<FrameSplitNeedMore>(split)) break;
        if (auto* big = std::get_if<FrameSplitTooLarge>(&split)) {
            if (big->length <= kMaxFrameBytes) std::abort();
            break;
        }
        auto frame = std::get<FrameSplitFrame>(split);
        if (frame.body.size() > kMaxFrameBytes || frame.consumed != kFrameHeaderBytes + frame.body.size()) {
            std::abort();
        }
        reframed += make_frame(frame.body);
        consumed_total += frame.consumed;
        rest.remove_prefix(frame.consumed);
    }
    if (reframed != std::string_view(reinterpret_cast<const char*>(data), consumed_total)) std::abort();
    return 0;
}
