/*
 * Builds the client's SOCKS5 messages and checks the proxy's answers, without doing any I/O. The
 * caller sends the greeting, the credentials and the connect request in that order, and passes the
 * answer to each through its check before going on. Answers are read in fixed sizes given in the
 * header; the connect reply varies in length, so its first five bytes are decoded to learn how
 * much follows. Problems come back as failed Expected values with readable text.
 */
#include "tor/socks5.h"

#include <fmt/format.h>

namespace quorl::tor {

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodUserPassword = 2;
constexpr std::uint8_t kMethodNoneAcceptable = 0xff;
// The username/password exchange has its own version number, separate from the 5 of the other
// messages.
constexpr std::uint8_t kAuthVersion = 1;
constexpr std::uint8_t kCommandConnect = 1;
constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::uint8_t kAddressDomain = 3;
constexpr std::uint8_t kAddressIpv6 = 4;
// Lengths travel in a single byte, so a longer field could not be encoded.
constexpr std::size_t kMaxField = 255;

// char may be signed, and 0xff would then compare as -1; the cast prevents that. There is no
// bounds check, so callers test the size first.
std::uint8_t byte(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

}  // namespace

std::string socks5_greeting() {
    // Version 5, one method offered, method 2. The braces select the character-list constructor,
    // so each value becomes one byte.
    return std::string{static_cast<char>(kVersion), 1, static_cast<char>(kMethodUserPassword)};
}

Expected<bool> check_socks5_method_reply(std::string_view reply) {
    if (reply.size() != kSocks5MethodReplyBytes || byte(reply, 0) != kVersion) {
        return Expected<bool>::failure("SOCKS5 proxy sent a malformed method reply");
    }
    // Tested apart from the next case to give a clearer message: 0xff means the proxy accepts none
    // of the offered methods.
    if (byte(reply, 1) == kMethodNoneAcceptable) {
        return Expected<bool>::failure("SOCKS5 proxy refused username/password authentication");
    }
    // Only method 2 was offered, so another choice, even 0 for no authentication, is refused.
    if (byte(reply, 1) != kMethodUserPassword) {
        return Expected<bool>::failure(fmt::format("SOCKS5 proxy chose unsupported method {}", byte(reply, 1)));
    }
    return true;
}

// "ab" and "c" encode as 01 02 61 62 01 63: version, then each field after its length.
Expected<std::string> socks5_auth_request(std::string_view username, std::string_view password) {
    if (username.empty() || username.size() > kMaxField || password.empty() || password.size() > kMaxField) {
        return Expected<std::string>::failure("SOCKS5 username and password must hold 1 to 255 bytes");
    }
    std::string out;
    out.push_back(static_cast<char>(kAuthVersion));
    out.push_back(static_cast<char>(username.size()));
    out.append(username);
    out.push_back(static_cast<char>(password.size()));
    out.append(password);
    return out;
}

Expected<bool> check_socks5_auth_reply(std::string_view reply) {
    if (reply.size() != kSocks5AuthReplyBytes || byte(reply, 0) != kAuthVersion) {
        return Expected<bool>::failure("SOCKS5 proxy sent a malformed authentication reply");
    }
    // Zero is the one success code; other values all count as rejection.
    if (byte(reply, 1) != 0) return Expected<bool>::failure("SOCKS5 proxy rejected the credentials");
    return true;
}

// Sends the name itself, so the proxy resolves it and no local lookup takes place.
Expected<std::string> socks5_connect_request(std::string_view host, std::uint16_t port) {
    if (host.empty() || host.size() > kMaxField) {
        return Expected<std::string>::failure("SOCKS5 host name must hold 1 to 255 bytes");
    }
    // The third byte is reserved and must be zero. The character list keeps it, where a C string
    // would end there.
    std::string out{static_cast<char>(kVersion), static_cast<char>(kCommandConnect), 0,
                    static_cast<char>(kAddressDomain), static_cast<char>(host.size())};
    out.append(host);
    // The port goes high byte first: 9050 is 0x235A and is sent as 23 5A.
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xff));
    return out;
}

Expected<std::size_t> socks5_connect_reply_length(std::string_view head) {
    using Result = Expected<std::size_t>;
    if (head.size() < kSocks5ReplyHeadBytes || byte(head, 0) != kVersion) {
        return Result::failure("SOCKS5 proxy sent a malformed connect reply");
    }
    // The code is looked at before the address type, so a refusal is reported whatever address
    // comes with it.
    if (byte(head, 1) != 0) return Result::failure(socks5_reply_text(byte(head, 1)));
    // Totals are the 4 leading bytes, the address and a 2-byte port: 10 for IPv4, 22 for IPv6. A
    // domain adds its length byte, which is the fifth byte of the head, so a name of 11 bytes
    // gives 7 + 11 = 18. The smallest total is 7, so callers can subtract the head size without
    // wrapping.
    switch (byte(head, 3)) {
        case kAddressIpv4: return std::size_t{4 + 4 + 2};
        case kAddressIpv6: return std::size_t{4 + 16 + 2};
        case kAddressDomain: return std::size_t{4 + 1 + 2} + byte(head, 4);
        default: return Result::failure(fmt::format("SOCKS5 proxy sent unknown address type {}", byte(head, 3)));
    }
}

std::string socks5_reply_text(std::uint8_t code) {
    std::string_view text;
    switch (code) {
        case 0x00: text = "succeeded"; break;
        case 0x01: text = "general SOCKS server failure"; break;
        case 0x02: text = "connection not allowed by ruleset"; break;
        case 0x03: text = "network unreachable"; break;
        case 0x04: text = "host unreachable"; break;
        case 0x05: text = "connection refused"; break;
        case 0x06: text = "TTL expired"; break;
        case 0x07: text = "command not supported"; break;
        case 0x08: text = "address type not supported"; break;
        case 0xf0: text = "onion service descriptor can not be found"; break;
        case 0xf1: text = "onion service descriptor is invalid"; break;
        case 0xf2: text = "onion service introduction failed"; break;
        case 0xf3: text = "onion service rendezvous failed"; break;
        case 0xf4: text = "onion service missing client authorization"; break;
        case 0xf5: text = "onion service wrong client authorization"; break;
        case 0xf6: text = "onion service invalid address"; break;
        case 0xf7: text = "onion service introduction timed out"; break;
        // An unlisted code still shows its number, as in "SOCKS5 error 0x09: unknown error".
        default: text = "unknown error"; break;
    }
    return fmt::format("SOCKS5 error 0x{:02X}: {}", code, text);
}

}  // namespace quorl::tor
