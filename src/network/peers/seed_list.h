#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::network {

// One entry of the seed-node list.
struct SeedNode {
    boost::asio::ip::tcp::endpoint addr;
    std::string onion_address;  // as written, possibly empty

    bool operator==(const SeedNode&) const = default;
};

// Seeds read from the list at most; the lines after that are ignored with a warning, so a huge
// file cannot make a node dial without end.
inline constexpr std::size_t kMaxSeedNodes = 256;

// The default file, written byte for byte when the list is missing. It lists no node.
extern const std::string_view kDefaultSeedNodesFile;

// Applies the line grammar to a whole file's text; bad lines are logged and skipped. At most
// kMaxSeedNodes entries are returned.
std::vector<SeedNode> parse_seed_nodes(std::string_view text);

// Loads ~/.quorl/seed_nodes.txt, creating the default file first when it is missing. File
// access runs on the blocking pool. Throws quorl::Error on file-system failures.
boost::asio::awaitable<std::vector<SeedNode>> load_seed_nodes();

// The same for an explicit path.
boost::asio::awaitable<std::vector<SeedNode>> load_seed_nodes(std::string path);

}  // namespace quorl::network
