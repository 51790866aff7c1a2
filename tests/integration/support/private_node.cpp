#include "integration/support/private_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "integration/support/free_port.h"

namespace quorl::testing {

namespace {
constexpr auto kStartTimeout = std::chrono::seconds(120);
constexpr const char* kOnionReady = "Tor onion service ready: ";
}  // namespace

PrivateNode start_private_node(const std::string& tor_config, std::optional<std::uint16_t> bootstrap,
                               const std::string& min_pow_bits) {
    PrivateNode node;
    node.home = std::make_unique<TempHome>();
    node.port = free_port();
    std::vector<std::string> args{"node", "--port", std::to_string(node.port)};
    if (bootstrap) {
        args.push_back("--bootstrap");
        args.push_back("127.0.0.1:" + std::to_string(*bootstrap));
    }
    auto options = ProcessOptions::quorl(node.home->path(), args, tor_config);
    options.env["QUORL_MIN_POW_BITS"] = min_pow_bits;
    node.process = std::make_unique<Process>(options);
    return node;
}

void await_onion(PrivateNode& node) {
    ASSERT_TRUE(node.process->wait_for_output(kOnionReady, kStartTimeout))
        << node.process->out() << node.process->err();
    for (const auto& line : node.process->out_lines()) {
        if (line.rfind(kOnionReady, 0) == 0) node.onion = line.substr(std::string(kOnionReady).size());
    }
    ASSERT_EQ(node.onion.size(), 62u);
}

}  // namespace quorl::testing
