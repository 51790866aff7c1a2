#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>

namespace quorl::testing {

// Descriptors a live process holds (entries of /proc/<pid>/fd); nothing once it is gone.
std::optional<std::size_t> open_descriptor_count(pid_t pid);

// CPU time a process has used so far, user plus system, all threads (/proc/<pid>/stat).
std::optional<std::chrono::milliseconds> cpu_time(pid_t pid);

// The soft limit on open files of a live process, as /proc/<pid>/limits reports it.
std::optional<std::size_t> open_files_soft_limit(pid_t pid);

}  // namespace quorl::testing
