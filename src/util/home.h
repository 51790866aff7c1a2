#pragma once

#include <string>
#include <string_view>

namespace quorl {

// Replaces a leading "~" or "~/" with the home directory (HOME, else the account database).
// Throws Error::text("Could not find home directory") when neither gives one.
std::string expand_home(std::string_view path);

// The home directory itself, with the same rules and error.
std::string home_directory();

}  // namespace quorl
