#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace quorl::tor {

// SOCKS5 (RFC 1928, RFC 1929) as tor speaks it, as pure encoders and decoders.

// Bytes of a server's method choice, a username/password reply, and the fixed head of a
// connect reply (version, code, reserved, address type, first address byte).
inline constexpr std::size_t kSocks5MethodReplyBytes = 2;
inline constexpr std::size_t kSocks5AuthReplyBytes = 2;
inline constexpr std::size_t kSocks5ReplyHeadBytes = 5;

// Offers username/password authentication only: every request carries credentials, which tor
// uses to isolate streams.
std::string socks5_greeting();
Expected<bool> check_socks5_method_reply(std::string_view reply);

// RFC 1929 sub-negotiation; each field holds 1 to 255 bytes.
Expected<std::string> socks5_auth_request(std::string_view username, std::string_view password);
Expected<bool> check_socks5_auth_reply(std::string_view reply);

// CONNECT by host name (address type 3); the name holds 1 to 255 bytes.
Expected<std::string> socks5_connect_request(std::string_view host, std::uint16_t port);

// From the first kSocks5ReplyHeadBytes of a connect reply: the reply's total length, or the
// failure it reports (with tor's ExtendedErrors code explained).
Expected<std::size_t> socks5_connect_reply_length(std::string_view head);

// Readable text of a reply code, including tor's ExtendedErrors codes 0xF0 to 0xF7.
std::string socks5_reply_text(std::uint8_t code);

}  // namespace quorl::tor
