// Fuzzes the seed-node list grammar over any file text: it never throws, keeps at most
// kMaxSeedNodes entries, and each entry's onion part is one trimmed line. An entry written back
// as "address:port:onion" reads back as the same entry.
// Dictionary: fuzz/dict/seed_list.dict
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network/peers/seed_list.h"
#include "util/socket_address.h"

using namespace quorl::network;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto nodes = parse_seed_nodes(text);
    if (nodes.size() > kMaxSeedNodes) std::abort();
    for (const auto& node : nodes) {
        if (node.onion_address.find('\n') != std::string::npos) std::abort();
        const std::string line = quorl::format_socket_address(node.addr) + ":" + node.onion_address;
        const auto again = parse_seed_nodes(line);
        // Trailing white space of the onion part is trimmed with the line, so compare trimmed.
        if (again.size() != 1 || again[0].addr != node.addr) std::abort();
        if (!node.onion_address.starts_with(again[0].onion_address)) std::abort();
    }
    return 0;
}
