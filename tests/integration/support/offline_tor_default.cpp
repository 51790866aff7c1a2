// Every tor this test binary starts in-process reads QUORL_TOR_CONFIG. Unless a test names a
// network, it must be one that cannot reach the public Tor network: default it, at start-up,
// to a file with DisableNetwork 1.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct OfflineTorDefault {
    OfflineTorDefault() {
        if (const char* set = std::getenv("QUORL_TOR_CONFIG"); set != nullptr && *set != '\0') return;
        std::string path = (std::filesystem::temp_directory_path() /
                            ("quorl-offline-" + std::to_string(::getpid()) + ".torrc"))
                               .string();
        std::ofstream(path) << "DisableNetwork 1\n";
        ::setenv("QUORL_TOR_CONFIG", path.c_str(), 0);
        path_ = path;
    }
    ~OfflineTorDefault() {
        if (!path_.empty()) std::filesystem::remove(path_);
    }
    std::string path_;
};

const OfflineTorDefault offline_tor_default;

}  // namespace
