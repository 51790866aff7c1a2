#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quorl::app {

// Outgoing links a node may be told to keep: each is a dial, a socket and a share of upkeep, and
// beyond this many a node takes more than it gives a sparse network.
inline constexpr std::uint64_t kMaxClientPeersCeiling = 64;

struct NodeArgs {
    std::optional<std::uint16_t> port;
    std::string config_path = "~/.quorl/node_config.toml";
    std::string storage_path = "~/.quorl/node_storage";
    bool interactive_terminal = false;
    std::optional<std::string> bootstrap;
    std::uint64_t max_client_peers = 10;  // at most kMaxClientPeersCeiling
    // The address the peer listener binds: every IPv4 interface unless narrowed (a local demo
    // keeps to 127.0.0.1).
    std::string listen_address = "0.0.0.0";
};

struct ClientConnectArgs {
    std::string bootstrap;
};

struct ClientHostArgs {
    std::string listening_address = "0.0.0.0";
    std::int16_t port = 7337;
};

struct ClientTuiArgs {
    std::string bootstrap;
    // The Messages pane shows what was stored within this many hours.
    std::uint32_t window_hours = 2;
    // The client's store keeps messages this many days; never less than the window.
    std::uint32_t keep_days = 1;
};

using Command = std::variant<NodeArgs, ClientConnectArgs, ClientHostArgs, ClientTuiArgs>;

// Either the parsed command, or the exit status after the parser printed help or an error.
struct ParseOutcome {
    std::optional<Command> command;
    int exit_status = 0;
};

ParseOutcome parse_command_line(int argc, const char* const* argv);

}  // namespace quorl::app
