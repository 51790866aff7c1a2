#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/log.h"

namespace quorl::tor {

struct TorConfig {
    std::string data_directory;   // tor's DataDirectory; created 0700; also holds the torrc
    std::string cache_directory;  // tor's CacheDirectory; created 0700
    std::string_view log_target = log::kTorClient;  // tor's notices and progress go here (DEBUG)
    std::chrono::seconds start_timeout{30};          // until the control socket answers
    std::chrono::seconds bootstrap_timeout{180};     // until bootstrap reaches 100 %
    // The SOCKS listener refuses every target but onion services (OnionTrafficOnly): a client
    // that is only ever meant to reach nodes can then not be led to a clearnet host.
    bool onion_traffic_only = false;
};

// The option lines of the torrc for `config`, with the sockets in `socket_directory`.
// `include` is QUORL_TOR_CONFIG's value, if set. Throws Error::text on a path that a torrc
// line cannot carry (line breaks and other control characters).
std::string render_torrc(const TorConfig& config, const std::string& socket_directory,
                         const std::optional<std::string>& include, pid_t owner);

// Whether `text` can stand in a torrc line or a control command without quoting: no spaces,
// control characters, quotes, backslashes or '#' (which starts a torrc comment).
bool is_plain_path(std::string_view text);

// Whether tor can be given `path` as a "unix:" target: no spaces, quotes, backslashes or '#',
// and short enough for a socket address.
bool usable_socket_path(std::string_view path);

// Where the control and SOCKS sockets live, and the torrc, once the directories exist.
struct PreparedFiles {
    std::string socket_directory;
    bool temporary = false;  // a private temporary directory, removed by the owner
    std::string torrc_path;
    std::string defaults_path;
};

// Creates tor's 0700 directories and writes its torrc (0600) and an empty defaults file.
// Blocks: run it on the blocking pool. Throws quorl::Error.
PreparedFiles prepare_files(const TorConfig& config);

}  // namespace quorl::tor
