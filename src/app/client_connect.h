#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorl::app {

// The error line for a bootstrap address a client refuses to dial.
inline constexpr std::string_view kNotOnionLine = "Error: Bootstrap address must be a .onion address";
inline constexpr std::string_view kMalformedOnionLine =
    "Error: Bootstrap address is not a well-formed v3 onion address (56 base32 characters with a valid "
    "checksum and version, port 80 if any)";

// The address to dial for `address`: its canonical v3 onion form. Otherwise the line that says
// why it is refused: a name that is not a .onion would leave onion space through an exit relay,
// and a .onion that fails the checksum or version names no service.
struct BootstrapCheck {
    std::optional<std::string> onion;
    std::string_view refusal;
};
BootstrapCheck check_bootstrap(std::string_view address);

}  // namespace quorl::app
