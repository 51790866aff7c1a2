#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "data/bytes.h"

namespace quorl::api {

// Characters of a v3 onion service identity in base32 (32-byte key, 2-byte checksum, version).
inline constexpr std::size_t kOnionIdChars = 56;
// The only port a client asks a node's onion service for.
inline constexpr std::string_view kOnionHttpPortSuffix = ":80";

// The canonical form ("<56 lower-case base32 characters>.onion") of a well-formed v3 onion
// address, or nothing. Accepted: the 56 characters in either case, whose key, checksum and
// version (3) agree, then ".onion", optionally followed by ":80". Anything else (a clearnet
// host, an IP address, a v2 address, another port, a bad checksum, stray bytes) is refused: a
// client that dialled it would send its traffic out of onion space.
std::optional<std::string> canonical_onion_address(std::string_view text);

// The v3 onion address of a 32-byte service key, in canonical form.
std::string onion_address_of_key(const data::Bytes32& key);

}  // namespace quorl::api
