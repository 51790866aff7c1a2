/*
 * Finds the home directory and puts it in place of a leading tilde. Other paths, "~name" among
 * them, come back unchanged without a lookup.
 */
#include "util/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "util/error.h"

namespace quorl {

std::string home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    // sysconf gives -1 when the system states no size; the buffer is then 16384 bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        // pw_dir points into the local buffer, so it is copied into the returned string here.
        return found->pw_dir;
    }
    throw Error::text("Could not find home directory");
}

std::string expand_home(std::string_view path) {
    if (path == "~") return home_directory();
    if (!path.starts_with("~/")) return std::string(path);
    std::string_view rest = path.substr(2);
    // "~//etc" therefore gives "/etc".
    if (!rest.empty() && rest.front() == '/') return std::string(rest);  // joining an absolute path
    std::string home = home_directory();
    if (!home.ends_with('/')) home.push_back('/');
    return home + std::string(rest);
}

}  // namespace quorl
