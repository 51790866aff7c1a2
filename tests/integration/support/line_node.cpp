/*
 * Starts and stops a node process whose home directory and port outlast the process, so a test can
 * stop a node and start it again on the same store.
 */
#include "integration/support/line_node.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace quorl::testing {

using namespace std::chrono_literals;

void LineNode::start(const std::string& config_lines, const std::string& min_pow_bits,
                     std::vector<std::string> extra) {
    std::filesystem::create_directories(home->quorl_dir());
    // With no extra lines nothing is written, and a config left by an earlier start stays in
    // place.
    if (!config_lines.empty()) {
        std::ofstream config(home->quorl_dir() + "/node_config.toml");
        config << "port = " << port << "\nmax_peers = 100\ncert_dir = \"" << home->quorl_dir() << "/certs\"\n"
               << config_lines;
    }
    std::vector<std::string> args{"node", "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto options = ProcessOptions::quorl(home->path(), args);
    options.env["QUORL_MIN_POW_BITS"] = min_pow_bits;
    process = std::make_unique<Process>(options);
    // A failed ASSERT returns from start only; the calling test carries on unless it checks for a
    // fatal failure.
    ASSERT_TRUE(process->wait_for_output("Node client running with peer discovery", 60s))
        << process->out() << process->err();
}

void LineNode::stop() {
    // Makes a stop without a running process, or a second stop, do nothing.
    if (!process) return;
    process->signal(SIGTERM);
    EXPECT_TRUE(process->wait(30s).has_value());
    process.reset();
}

}  // namespace quorl::testing
