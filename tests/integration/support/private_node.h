#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "integration/support/process_runner.h"

namespace quorl::testing {

// A `quorl node` child on the private Tor network, with its own home.
struct PrivateNode {
    std::unique_ptr<TempHome> home;
    std::unique_ptr<Process> process;
    std::uint16_t port = 0;
    std::string onion;  // set by await_onion
};

// Starts a node on a free loopback port, bootstrapped to another node's port when given.
PrivateNode start_private_node(const std::string& tor_config, std::optional<std::uint16_t> bootstrap,
                               const std::string& min_pow_bits = "0");

// Waits for the node's onion service line and keeps its address; fails the test otherwise.
void await_onion(PrivateNode& node);

// Starts `count` nodes in a line, each bootstrapped to the one before once that one runs its
// peer discovery, then waits for every onion service. Throws, with the output of the node that
// did not come up, when one fails.
std::vector<PrivateNode> start_private_line(const std::string& tor_config, std::size_t count,
                                            const std::string& min_pow_bits = "0");

}  // namespace quorl::testing
