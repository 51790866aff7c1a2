#include "app/output.h"
#include "app/roles.h"
#include "util/error.h"

namespace quorl::app {

boost::asio::awaitable<void> run_client_tui(ClientTuiArgs) {
    say("Starting TUI..");
    throw Error::text("The terminal client is not built into this version of quorl yet");
    co_return;
}

}  // namespace quorl::app
