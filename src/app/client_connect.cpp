#include "app/output.h"
#include "app/roles.h"
#include "util/error.h"

namespace quorl::app {

bool is_onion_address(std::string_view address) { return address.ends_with(".onion"); }

boost::asio::awaitable<void> run_client_connect(ClientConnectArgs args) {
    say("Testing Tor connection to bootstrap node: {}", args.bootstrap);
    if (!is_onion_address(args.bootstrap)) {
        say("Error: Bootstrap address must be a .onion address");
        co_return;
    }
    throw Error::text("Tor client support is not built into this version of quorl yet");
}

}  // namespace quorl::app
