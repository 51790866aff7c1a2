#pragma once

#include <string>

#include "network/wire/wire_message.h"

namespace quorl::network::wire {

// Compact JSON of a message, members in field order.
std::string encode(const NetworkMessage& message);
void append_json(std::string& out, const NetworkMessage& message);
void append_json(std::string& out, const ClientMessage& message);

// A whole frame (length header and JSON body) for one message.
std::string encode_frame(const NetworkMessage& message);

}  // namespace quorl::network::wire
