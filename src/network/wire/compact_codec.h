#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "network/wire/compact_message.h"
#include "util/expected.h"

namespace quorl::network::wire {

// Whether a frame body is in the compact form (starts with kCompactMarker).
bool is_compact(std::string_view body);

// The body of one compact message: marker, kind, payload.
std::string encode_compact(const CompactMessage& message);
// The same with its 4-byte length header, ready for a link's queue.
std::string encode_compact_frame(const CompactMessage& message);

// Strict reader of one compact body. Every count is checked against the bytes that are
// actually there before anything is allocated; nothing may follow the payload, except in
// Features, where later versions may append fields. Never throws.
Expected<CompactMessage> decode_compact(std::string_view body);

// Bytes of the body of a list message of `count` elements of `element_bytes` each.
std::size_t compact_list_body_bytes(std::size_t count, std::size_t element_bytes);

}  // namespace quorl::network::wire
