#pragma once

#include <string_view>

#include "data/json_reader.h"
#include "data/scrambled_message.h"

namespace quorl::data {

// Reads a packet (object form or five-element array form) from a value inside a larger
// document, by the strict rules of packet_from_json. `field` names it in type errors.
// Throws JsonError.
ScrambledMessage read_packet(JsonElement value, std::string_view field = "packet");

}  // namespace quorl::data
