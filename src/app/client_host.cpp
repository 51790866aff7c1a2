#include "app/output.h"
#include "app/roles.h"

namespace quorl::app {

boost::asio::awaitable<void> run_client_host(ClientHostArgs) {
    // The listening address and port are parsed but not used.
    say("Hosting API");
    co_return;
}

}  // namespace quorl::app
