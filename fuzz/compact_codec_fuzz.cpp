// Fuzzes the compact frame reader and the feature negotiation: whatever decodes, the writer
// writes back and the reader reads again equal (Features only up to its known fields), and a
// negotiated frame limit stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "network/wire/compact_codec.h"
#include "network/wire/features.h"
#include "network/wire/frame.h"

using namespace quorl::network::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto message = decode_compact(body);
    if (!message) return 0;
    const std::string again = encode_compact(message.value());
    auto reread = decode_compact(again);
    if (!reread || !(reread.value() == message.value())) std::abort();
    // Lists are read exactly: what was written is what came.
    if (!std::holds_alternative<Features>(message.value()) && again != body) std::abort();
    if (auto* theirs = std::get_if<Features>(&message.value())) {
        const LinkFeatures link = negotiate(local_features(1, supported_feature_names()), *theirs);
        if (link.max_frame_bytes < quorl::network::kMaxFrameBytes || link.max_frame_bytes > kMaxNegotiatedFrameBytes) {
            std::abort();
        }
    }
    return 0;
}
