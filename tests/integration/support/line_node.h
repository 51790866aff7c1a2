#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "integration/support/free_port.h"
#include "integration/support/process_runner.h"

namespace quorl::testing {

// A `quorl node` of a test, on 127.0.0.1 at a free port, with a home of its own.
struct LineNode {
    std::unique_ptr<TempHome> home = std::make_unique<TempHome>();
    std::uint16_t port = free_port();
    std::unique_ptr<Process> process;

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    std::string storage() const { return home->quorl_dir() + "/node_storage"; }

    // Starts the node with the minimum work `min_pow_bits`; `config_lines` (one key per line),
    // when not empty, go into a node_config.toml of its own with its port and certificates.
    // Returns once the node says it runs.
    void start(const std::string& config_lines, const std::string& min_pow_bits, std::vector<std::string> extra = {});
    // SIGTERM, then waits for the node to end.
    void stop();
};

}  // namespace quorl::testing
