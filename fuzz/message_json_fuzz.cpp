// The Message JSON reader never crashes, and what the writer writes reads back equal: both for
// messages the reader accepted and for messages built straight from the fuzz bytes.
// Dictionary: fuzz/dict/json.dict
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data/message.h"

namespace {

using namespace quorl::data;

void expect_round_trip(const Message& message) {
    auto read = message_from_json(to_json(message));
    if (!read || !(read.value() == message)) std::abort();
}

// Fills every field from the input, cycling over it.
Message message_from_fuzz_bytes(const std::uint8_t* data, std::size_t size) {
    Message m;
    std::size_t at = 0;
    auto next = [&] { return data[at++ % size]; };
    for (int i = 0; i < 8; ++i) m.timestamp = (m.timestamp << 8) | next();
    for (auto& b : m.content) b = next();
    for (auto& b : m.signature) b = next();
    for (auto& b : m.proof_of_work) b = next();
    m.message_type = (next() & 1) ? MessageType::DirectMessage : MessageType::Public;
    if (next() & 1) {
        Bytes32 recipient{};
        for (auto& b : recipient) b = next();
        m.recipient_hash = recipient;
    }
    for (auto& b : m.message_id) b = next();
    for (auto& b : m.padding) b = next();
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = message_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (read) expect_round_trip(read.value());
    if (size > 0) expect_round_trip(message_from_fuzz_bytes(data, size));
    return 0;
}
