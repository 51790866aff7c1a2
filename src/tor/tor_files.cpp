/*
 * Lays out on disk what tor needs before it starts: private directories, a place for its sockets
 * and the generated torrc. prepare_files does the work in order: it makes the directories, picks
 * the socket directory, clears old sockets, then has render_torrc build the text and writes it.
 * The path checks keep a value from breaking out of its torrc line, and the result tells the
 * caller where everything is and whether the socket directory is temporary.
 */
#include "tor/tor_files.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include "util/error.h"

namespace quorl::tor {

namespace fs = std::filesystem;

namespace {

// sockaddr_un holds 108 bytes; longer socket paths go to a private temporary directory.
constexpr std::size_t kMaxSocketPathBytes = 100;

bool has_control_character(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

// Bytes of 0x80 and above pass, so UTF-8 paths count as plain; the unsigned char matters, as a
// signed one would make them negative and refuse them.
bool is_plain_path(std::string_view text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '#') return false;
    }
    return true;
}

bool usable_socket_path(std::string_view path) {
    return is_plain_path(path) && path.size() <= kMaxSocketPathBytes;
}

namespace {

// Looser than is_plain_path: spaces are accepted, because the value is the last thing on its line.
// A line break would start a new option and '#' would cut the value off.
void check_torrc_value(std::string_view what, std::string_view value) {
    if (value.empty() || has_control_character(value) || value.find('#') != std::string_view::npos) {
        throw Error::text(fmt::format("{} cannot be used in a torrc: {}", what, quorl::quoted(value)));
    }
}

void make_private_directory(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw Error::system(fmt::format("cannot create {}: {}", path, ec.message()));
    if (::chmod(path.c_str(), 0700) != 0) {
        throw Error::system(fmt::format("cannot set permissions of {}: {}", path, std::strerror(errno)));
    }
}

}  // namespace

// Checks each path before it writes a line. The socket directory has to be plain, because it is
// followed by more text on the SocksPort line and stands there unquoted.
std::string render_torrc(const TorConfig& config, const std::string& socket_directory,
                         const std::optional<std::string>& include, pid_t owner) {
    check_torrc_value("tor data directory", config.data_directory);
    check_torrc_value("tor cache directory", config.cache_directory);
    if (!is_plain_path(socket_directory)) {
        throw Error::text(fmt::format("tor socket directory cannot be used in a torrc: {}", quorl::quoted(socket_directory)));
    }
    if (include) check_torrc_value("QUORL_TOR_CONFIG", *include);
    std::string out;
    out += "# Written by quorl at every start; edits are lost. Add options through QUORL_TOR_CONFIG.\n";
    out += fmt::format("DataDirectory {}\n", config.data_directory);
    out += fmt::format("CacheDirectory {}\n", config.cache_directory);
    out += fmt::format("ControlSocket unix:{}/control.sock\n", socket_directory);
    out += "CookieAuthentication 1\n";
    out += fmt::format("SocksPort unix:{}/socks.sock ExtendedErrors{}\n", socket_directory,
                       config.onion_traffic_only ? " OnionTrafficOnly" : "");
    out += fmt::format("__OwningControllerProcess {}\n", owner);
    out += "Log notice stdout\n";
    // Comes last, after the generated options.
    if (include) out += fmt::format("%include {}\n", *include);
    return out;
}

PreparedFiles prepare_files(const TorConfig& config) {
    make_private_directory(config.data_directory);
    make_private_directory(config.cache_directory);
    PreparedFiles prepared;
    std::string local = config.data_directory + "/control";
    // With the 8 bytes of "/control" and the 11 of "/socks.sock", a data directory of up to 81
    // bytes fits the limit of 100. The control socket's name is 2 bytes longer, so its path
    // reaches 102 at most, still below the 108 of sockaddr_un.
    if (is_plain_path(local) && local.size() + std::string_view("/socks.sock").size() <= kMaxSocketPathBytes) {
        make_private_directory(local);
        prepared.socket_directory = local;
    } else {
        std::string pattern = (fs::temp_directory_path() / "quorl-tor-XXXXXX").string();
        // mkdtemp replaces the X's in place and creates the directory with mode 0700, so `pattern`
        // holds the real path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw Error::system(fmt::format("cannot create a directory for tor's sockets: {}", std::strerror(errno)));
        }
        prepared.socket_directory = pattern;
        prepared.temporary = true;
    }
    std::error_code ignored;
    // Sockets left by an earlier run would look like a tor that is already up, since the start
    // code waits for the control socket to exist. A missing file is no error here.
    fs::remove(prepared.socket_directory + "/control.sock", ignored);
    fs::remove(prepared.socket_directory + "/socks.sock", ignored);

    std::optional<std::string> include;
    if (const char* value = std::getenv("QUORL_TOR_CONFIG"); value != nullptr && *value != '\0') include = value;
    std::string torrc = render_torrc(config, prepared.socket_directory, include, ::getpid());

    prepared.torrc_path = config.data_directory + "/torrc";
    prepared.defaults_path = config.data_directory + "/torrc-defaults";
    for (const auto& [path, text] : {std::pair{prepared.torrc_path, torrc}, std::pair{prepared.defaults_path, std::string()}}) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        // Closed before the check, so that a write that fails only on flushing is noticed too.
        out.close();
        if (!out) throw Error::system(fmt::format("cannot write {}", path));
        ::chmod(path.c_str(), 0600);
    }
    return prepared;
}


}  // namespace quorl::tor
