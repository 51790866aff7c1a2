// Fuzzes the peer message readers: whatever decodes, the writer writes back and the reader
// reads again equal; the frame classifier never throws.
// Dictionary: fuzz/dict/json.dict
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "network/wire/wire_decode.h"
#include "network/wire/wire_encode.h"

using namespace quorl::network::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    auto message = decode_network_message(body);
    if (message) {
        auto again = decode_network_message(encode(message.value()));
        if (!again || !(again.value() == message.value())) std::abort();
    }
    auto client = decode_client_message(body);
    if (client) {
        std::string json;
        append_json(json, client.value());
        auto again = decode_client_message(json);
        if (!again || !(again.value() == client.value())) std::abort();
    }

    DecodedFrame frame = decode_frame(body);
    // The envelope reading wins whenever the envelope reader accepts the body.
    if (message.ok() != std::holds_alternative<NetworkMessage>(frame)) std::abort();
    if (client.ok() && !message.ok() && !std::holds_alternative<LegacyClientMessage>(frame)) std::abort();
    return 0;
}
