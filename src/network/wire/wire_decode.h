#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "network/wire/wire_message.h"
#include "util/expected.h"

namespace quorl::network::wire {

// Strict readers of one frame body (any member order, unknown members ignored, duplicated or
// missing members refused, exact seed lengths, nothing after the value). Never throw.
Expected<NetworkMessage> decode_network_message(std::string_view body);
Expected<ClientMessage> decode_client_message(std::string_view body);

// What a frame body is, tried in order: the envelope, then the two older unwrapped forms.
struct LegacyClientMessage {};  // a bare ClientMessage: recognised, never acted on
struct LegacyPacket {           // a bare packet: handled like a Scrambled envelope
    data::ScrambledMessage packet;
};
struct Undecodable {
    std::string error;  // the envelope reader's error
};
using DecodedFrame = std::variant<NetworkMessage, LegacyClientMessage, LegacyPacket, Undecodable>;

// `legacy_forms` false reads the envelope form only.
DecodedFrame decode_frame(std::string_view body, bool legacy_forms = true);

}  // namespace quorl::network::wire
