#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tor/onion_service.h"
#include "util/queue.h"

namespace quorl::testing {

// An onion service on the private Tor network, run in the test process, that answers like a
// node whatever it is asked, with bodies the test chose: a node that says what no Quorl node
// would. GET /peers gets the body `peers_body` makes of the node's own address, as given; POST
// /sync an empty page; anything else "Endpoint not found".
class FakeOnionNode {
public:
    // Starts its own tor on the network of `tor_config` and waits for the service. Throws when
    // the service does not come up.
    FakeOnionNode(const std::string& tor_config, const std::function<std::string(const std::string& own)>& peers_body);
    ~FakeOnionNode();
    FakeOnionNode(const FakeOnionNode&) = delete;
    FakeOnionNode& operator=(const FakeOnionNode&) = delete;

    // "<56 base32>.onion".
    const std::string& onion() const { return onion_; }

private:
    std::string directory_;
    std::string onion_;
    std::unique_ptr<QueueSender<tor::TorServerCommand>> commands_;
    std::unique_ptr<QueueReceiver<tor::TorServerEvent>> events_;
};

}  // namespace quorl::testing
