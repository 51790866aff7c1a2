// Fuzzes what the connecting side of discovery reads: a frame body decoded in the envelope form
// only, and the socket addresses of a PeerList. An address that parses writes back to a text
// that parses to the same address; a PeerList that decodes re-encodes to one that decodes equal.
// Dictionary: fuzz/dict/json.dict
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "network/wire/wire_decode.h"
#include "network/wire/wire_encode.h"
#include "util/socket_address.h"

using namespace quorl::network;

namespace {

void expect_address_round_trip(std::string_view text) {
    auto parsed = quorl::parse_socket_address(text);
    if (!parsed.endpoint) {
        if (parsed.error.empty()) std::abort();
        return;
    }
    const std::string written = quorl::format_socket_address(*parsed.endpoint);
    auto again = quorl::parse_socket_address(written);
    if (!again.endpoint || *again.endpoint != *parsed.endpoint) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    expect_address_round_trip(body);

    wire::DecodedFrame frame = wire::decode_frame(body, /*legacy_forms=*/false);
    if (std::holds_alternative<wire::LegacyClientMessage>(frame) || std::holds_alternative<wire::LegacyPacket>(frame)) {
        std::abort();  // the connecting side never reads the older forms
    }
    const auto* message = std::get_if<wire::NetworkMessage>(&frame);
    if (message == nullptr) return 0;
    const auto* client = std::get_if<wire::Client>(message);
    if (client == nullptr) return 0;
    const auto* list = std::get_if<wire::PeerList>(&client->message);
    if (list == nullptr) return 0;
    for (const auto& peer : list->peers) expect_address_round_trip(quorl::format_socket_address(peer));
    auto again = wire::decode_network_message(wire::encode(*message));
    if (!again || !(again.value() == *message)) std::abort();
    return 0;
}
