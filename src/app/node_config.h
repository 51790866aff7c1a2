#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::app {

// Optional keys of the store's bounds, with their values when a file leaves them out.
inline constexpr std::uint64_t kDefaultRetentionDays = 30;   // 0 keeps packets forever
inline constexpr std::uint64_t kDefaultMaxStorageMb = 2048;  // 0 lifts the cap
inline constexpr std::uint64_t kMaxRetentionDays = 1000000;
inline constexpr std::uint64_t kMaxStorageMbLimit = std::uint64_t{1} << 40;  // bytes still fit 64 bits

// The node's configuration file, ~/.quorl/node_config.toml.
struct NodeConfig {
    std::uint16_t port = 7337;
    std::uint64_t max_peers = 100;
    std::string cert_dir;  // used as written; the default is already expanded
    std::uint64_t retention_days = kDefaultRetentionDays;
    std::uint64_t max_storage_mb = kDefaultMaxStorageMb;

    bool operator==(const NodeConfig&) const = default;
};

inline constexpr std::uint16_t kDefaultNodePort = 7337;
inline constexpr std::uint64_t kDefaultMaxPeers = 100;
// Accepted peers a node can hold at most: each costs a descriptor, buffers and a share of every
// relay, so a larger table is a mistake (or a way of saying "unlimited"), not a setting.
inline constexpr std::uint64_t kMaxPeersCeiling = 10000;

// Top-level keys of the text that the node does not know; none when the text does not parse.
std::vector<std::string> unknown_node_config_keys(std::string_view toml_text);

// Printed on standard error at start for each unknown key, with the file's path and the key. A
// warning, not an error: a file written for a newer node still loads.
inline constexpr const char* kUnknownKeyWarning =
    "Warning: {}: unknown key `{}` is ignored (known keys: port, max_peers, cert_dir, retention_days, max_storage_mb)";

// The defaults, with cert_dir the expansion of "~/.quorl/certs".
NodeConfig default_node_config();

// Parses the TOML text: port, max_peers and cert_dir are required, retention_days and
// max_storage_mb optional (their defaults above when absent), unknown keys are ignored here, values
// out of range or of the wrong type are errors. Throws Error::system with the TOML error.
NodeConfig parse_node_config(std::string_view toml_text);

// One `key = value` line per key, in the order port, max_peers, cert_dir. The optional keys are
// not written: a new file keeps the three lines it always had, and takes their defaults.
std::string format_node_config(const NodeConfig& config);

// Reads the file when it exists, otherwise writes the defaults to it. The file is never
// rewritten once it exists. File work runs on the blocking pool.
boost::asio::awaitable<NodeConfig> load_or_create_node_config(std::string path);

}  // namespace quorl::app
