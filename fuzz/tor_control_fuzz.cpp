// Feeds arbitrary bytes, in arbitrary pieces, to the control-reply reader and the keyword
// parser: neither may crash, and a reply once read must describe itself.
// Dictionary: fuzz/dict/tor_control.dict
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tor/control_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte chooses the chunk size, so replies are split at every kind of boundary.
    std::size_t chunk = size == 0 ? 1 : (static_cast<std::size_t>(data[0]) % 64) + 1;
    quorl::tor::ControlReplyReader reader;
    for (std::size_t i = 0; i < input.size(); i += chunk) {
        auto replies = reader.feed(input.substr(i, chunk));
        if (!replies) break;
        for (const auto& reply : *replies) {
            (void)reply.describe();
            for (const auto& line : reply.lines) {
                auto words = quorl::tor::parse_control_keywords(line.text);
                if (words) (void)quorl::tor::find_keyword(*words, "ServiceID");
            }
        }
    }
    (void)quorl::tor::parse_control_keywords(input);
    return 0;
}
