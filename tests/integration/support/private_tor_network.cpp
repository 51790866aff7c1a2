#include "integration/support/private_tor_network.h"

#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorl::testing {

namespace fs = std::filesystem;

namespace {

constexpr int kIdleStopSeconds = 60;
constexpr auto kLeaseInterval = std::chrono::seconds(5);

std::string run_script(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string output;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    int status = ::pclose(pipe);
    if (status != 0) throw std::runtime_error(command + " failed:\n" + output);
    return output;
}

}  // namespace

const PrivateTorNetwork& PrivateTorNetwork::shared() {
    static std::once_flag once;
    static PrivateTorNetwork network;
    std::call_once(once, [] {
        network.directory_ = (fs::path(QUORL_BINARY).parent_path() / "localnet-tests").string();
        std::string command = "bash '" QUORL_SOURCE_DIR "/scripts/localnet' up --dir '" + network.directory_ +
                              "' --idle-stop " + std::to_string(kIdleStopSeconds) + " 2>&1";
        // The script starts the network a second time itself when the first start fails, keeps
        // the tors' logs of each failed start, and after a failure answers at once with them, so
        // the tests of a run that follow fail fast instead of each waiting out another start.
        std::string output = run_script(command);
        auto end = output.find_last_not_of("\n");
        auto start = output.rfind('\n', end);
        network.join_config_ = output.substr(start == std::string::npos ? 0 : start + 1,
                                             end - (start == std::string::npos ? 0 : start + 1) + 1);
        if (!fs::exists(network.join_config_)) throw std::runtime_error("localnet gave no join config:\n" + output);
        // Keep the network alive while this process runs.
        std::string lease = network.directory_ + "/lease";
        std::thread([lease] {
            for (;;) {
                std::error_code ignored;
                fs::last_write_time(lease, fs::file_time_type::clock::now(), ignored);
                std::this_thread::sleep_for(kLeaseInterval);
            }
        }).detach();
    });
    if (network.join_config_.empty()) throw std::runtime_error("the private Tor network failed to start earlier");
    return network;
}

}  // namespace quorl::testing
