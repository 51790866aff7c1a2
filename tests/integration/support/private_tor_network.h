#pragma once

#include <string>

namespace quorl::testing {

// The private Tor network on loopback (scripts/localnet: three authorities and a relay), shared
// by every test of a build tree. The first test that asks starts it; later tests and other test
// processes reuse it. It stops by itself once no test process has touched its lease for a
// minute, so an interrupted run leaves nothing behind for long.
class PrivateTorNetwork {
public:
    // Brings the network up (waiting for a usable consensus) or joins the running one.
    // Throws std::runtime_error with the script's output when it cannot.
    static const PrivateTorNetwork& shared();

    // The torrc fragment a joining tor includes: use it as QUORL_TOR_CONFIG.
    const std::string& join_config() const { return join_config_; }
    const std::string& directory() const { return directory_; }

private:
    PrivateTorNetwork() = default;
    std::string directory_;
    std::string join_config_;
};

}  // namespace quorl::testing
