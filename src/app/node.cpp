#include "app/roles.h"
#include "util/error.h"

namespace quorl::app {

boost::asio::awaitable<void> run_node(NodeArgs) {
    throw Error::text("The node role is not built into this version of quorl yet");
    co_return;
}

}  // namespace quorl::app
