/*
 * Loads seed nodes from a text file, writing a default file if there is none. load_seed_nodes
 * hands the file work to the blocking pool, then parses the text once the coroutine resumes.
 * Failures split in two: file trouble or text that is not UTF-8 throws, while a malformed line
 * costs only that line.
 */
#include "network/peers/seed_list.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <filesystem>

#include "util/error.h"
#include "util/file_io.h"
#include "util/home.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/socket_address.h"

namespace quorl::network {

const std::string_view kDefaultSeedNodesFile =
    "# Quorl Seed Nodes\n"
    "# Format: [IP]:[PORT]:[ONION ADDRESS] or [DOMAIN]:[PORT]:[ONION ADDRESS]\n"
    "# Lines starting with # are comments\n"
    "\n"
    "# Example seed nodes (replace with actual nodes)\n"
    "# 127.0.0.1:7337:xyz.onion\n"
    "# seed1.quorl.example:7337:abc.onion\n"
    "# seed2.quorl.example:7337:def.onion\n";

namespace {

spdlog::logger& seed_list_log() { return log::target(log::kNetworkDiscovery); }

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// Returns the file's text, creating the default file first when none exists.
std::string read_or_create(const std::string& path) {
    if (!path_exists(path)) {
        seed_list_log().info("Seed nodes file not found at {}, creating default", path);
        std::string parent = std::filesystem::path(path).parent_path().string();
        // A bare file name has an empty parent, and then there is no directory to create.
        if (!parent.empty()) create_directories(parent);
        write_file(path, kDefaultSeedNodesFile);
        seed_list_log().info("Created default seed nodes file at {}", path);
    }
    std::string content = read_file(path);
    // Checked over the whole text before parsing, so one bad byte rejects the file and not just
    // its line.
    if (!simdjson::validate_utf8(content.data(), content.size())) {
        throw Error::system("stream did not contain valid UTF-8");
    }
    return content;
}

}  // namespace

std::vector<SeedNode> parse_seed_nodes(std::string_view text) {
    std::vector<SeedNode> nodes;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        // A last line without a newline leaves text empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        // Trimming also drops the carriage return of Windows line ends and lets an indented #
        // start a comment.
        std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') continue;
        // Counts accepted nodes only, so skipped lines use up no place. It is tested before the
        // line is parsed: after 256 nodes the next non-comment line stops the parse, well-formed
        // or not.
        if (nodes.size() == kMaxSeedNodes) {
            seed_list_log().warn("Seed node list holds more than {} nodes, ignoring the rest", kMaxSeedNodes);
            break;
        }

        auto first_colon = line.find(':');
        auto second_colon =
            first_colon == std::string_view::npos ? first_colon : line.find(':', first_colon + 1);
        if (second_colon == std::string_view::npos) {
            seed_list_log().warn("Invalid seed node line format '{}'", line);
            continue;
        }
        std::string_view address_text = line.substr(0, second_colon);
        auto parsed = parse_socket_address(address_text);
        if (!parsed.endpoint) {
            seed_list_log().warn("Failed to parse seed node address '{}': {}", address_text, parsed.error);
            continue;
        }
        nodes.push_back(SeedNode{*parsed.endpoint, std::string(line.substr(second_colon + 1))});
    }
    return nodes;
}

boost::asio::awaitable<std::vector<SeedNode>> load_seed_nodes() {
    co_return co_await load_seed_nodes(expand_home("~/.quorl/seed_nodes.txt"));
}

boost::asio::awaitable<std::vector<SeedNode>> load_seed_nodes(std::string path) {
    // The lambda holds its own copy of path, as the log line after the await still needs the
    // original.
    auto read = [path] { return read_or_create(path); };
    std::string text = co_await runtime::run_blocking(std::move(read));
    auto nodes = parse_seed_nodes(text);
    seed_list_log().info("Loaded {} seed nodes from {}", nodes.size(), path);
    co_return nodes;
}

}  // namespace quorl::network
