#pragma once

// Tor's child process: starting it and reaping it.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace quorl::tor {

struct SpawnedTor {
    pid_t pid;
    int output_fd;  // tor's stdout and stderr, read end; the caller owns it
};

// Starts `binary` with `args` by fork + exec, with its stdout and stderr on a pipe. Exec
// failures come back through a close-on-exec pipe, so a missing binary is an error here
// rather than a silent exit. Throws quorl::Error.
SpawnedTor spawn_tor(const std::string& binary, const std::vector<std::string>& args);

// SIGTERM, a grace period, then SIGKILL, and the wait for the end. Blocks: call it off the I/O
// threads. The waitpid result and status.
std::pair<pid_t, int> terminate_and_reap_pid(pid_t pid) noexcept;

}  // namespace quorl::tor
