#pragma once

#include "data/json_reader.h"
#include "data/message.h"

namespace quorl::data {

// Reads a Message from a value inside a larger document, by the strict rules of
// message_from_json. Throws JsonError.
Message read_message(JsonElement value);

}  // namespace quorl::data
