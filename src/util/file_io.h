#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace quorl {

// Reads a whole file. Throws Error::system with the OS message ("Is a directory (os error 21)").
std::string read_file(const std::string& path);

// Creates or replaces a file with the given text, created with `mode` (subject to the umask).
void write_file(const std::string& path, std::string_view text, mode_t mode = 0644);

// Creates a directory and its missing parents.
// Replaces `path` with `text` through `path`.new, synced to disk before the rename and the
// directory synced after it. Throws quorl::Error with the OS error.
void replace_file_durably(const std::string& path, std::string_view text, mode_t mode = 0644);

void create_directories(const std::string& path);

// Whether something exists at the path (errors other than "not found" are thrown).
bool path_exists(const std::string& path);

}  // namespace quorl
