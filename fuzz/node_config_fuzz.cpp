// Fuzzes the reader of node_config.toml: any text either gives a configuration or fails with
// quorl::Error (never another exception), and what the writer writes for an accepted
// configuration reads back equal.
// Dictionary: fuzz/dict/toml.dict
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/node_config.h"
#include "util/error.h"

using namespace quorl::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    NodeConfig config;
    try {
        config = parse_node_config(text);
    } catch (const quorl::Error&) {
        return 0;
    }
    NodeConfig again;
    try {
        again = parse_node_config(format_node_config(config));
    } catch (const quorl::Error&) {
        std::abort();
    }
    if (!(again == config)) std::abort();
    return 0;
}
