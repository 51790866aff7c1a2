// The packet JSON reader never crashes, and what the writers write reads back equal: packets the
// reader accepted, packets built from the fuzz bytes, and the input as a JSON string.
// Dictionary: fuzz/dict/json.dict
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "data/json_reader.h"
#include "data/json_writer.h"
#include "data/scrambled_message.h"

namespace {

using namespace quorl::data;

void expect_round_trip(const ScrambledMessage& packet) {
    auto read = packet_from_json(to_json(packet));
    if (!read || !(read.value() == packet)) std::abort();
}

ScrambledMessage packet_from_fuzz_bytes(const std::uint8_t* data, std::size_t size) {
    ScrambledMessage p;
    std::size_t at = 0;
    auto next = [&] { return data[at++ % size]; };
    p.sequence = next();
    for (auto& b : p.packet_seed) b = next();
    for (auto& b : p.chain_link) b = next();
    for (auto& b : p.data) b = next();
    if (next() & 1) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | next();
        p.received_at = static_cast<std::int32_t>(value);
    }
    return p;
}

// The string writer's output is always valid JSON, and valid UTF-8 text comes back unchanged.
void check_string_writer(std::string_view text) {
    std::string json;
    append_json_string(json, text);
    auto read = read_json(json, [](JsonElement root) { return std::string(read_string(root, "s")); });
    if (!read) std::abort();
    if (simdjson::validate_utf8(text.data(), text.size()) && read.value() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = packet_from_json(text);
    if (read) expect_round_trip(read.value());
    if (size > 0) expect_round_trip(packet_from_fuzz_bytes(data, size));
    check_string_writer(text);
    return 0;
}
